/*
 * Turns command-line words into an action and builds the usage text. Scan walks the words left to
 * right, setting WG_NAME and WG_IPTAB in the environment as -a and -i appear. It returns at the
 * first help or version word, so switches after that word are never applied. UsageText lays out
 * each line through Entry: a coloured label, then padding, then the description.
 */
#include "cli.h"

#include <cstdlib>

namespace wgbox::cli {

Action Scan(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "-h" || w == "-help" || w == "--help") return Action::Usage;
    if (w == "-v" || w == "-V" || w == "-version") return Action::Version;
    // setenv overwrites, so a later -a replaces an earlier one. A trailing -a with no word after
    // it is ignored.
    if (w == "-a" && i + 1 < args.size()) ::setenv("WG_NAME", args[i + 1].c_str(), 1);
    if (w == "-i") ::setenv("WG_IPTAB", "1", 1);
  }
  return Action::Run;
}

namespace {

void Entry(std::string& out, const std::string& label, std::size_t lead, const std::string& desc) {
  // The label is wrapped in bold-blue ANSI escapes, which take no width on screen. The lead spaces
  // are therefore counted from the label's own length, and each entry ends with a blank line.
  out += "\x1b[1;34m" + label + "\x1b[0m" + std::string(lead, ' ') + desc + "\n\n";
}

}  // namespace

std::string UsageText(const std::string& invoked_dir) {
  std::string out = "\n参数:  \n\n";
  Entry(out, "   -a [名称]", 1, "指定虚拟网卡名");
  Entry(out, "   -i", 1, "允许外网访问WEB管理界面");
  Entry(out, "   -h", 1, "查看帮助信息");
  out += "\n配置文件说明:  \n  首次运行会自动生成配置文件：" + invoked_dir + "/conf/config.json\n\n";
  struct Item {
    const char* label;
    const char* desc;
  };
  // Padding is 30 minus the label's byte length. For example, "   [Port]" has 9 bytes and gets 21
  // spaces. The longest label, the keepalive one, has 26 bytes and gets 4, so every description
  // starts in the same column.
  static constexpr Item kItems[] = {
      {"   [Version]", "程序当前版本号"},
      {"   [Host]", "WEB界面管理后台ip或域名"},
      {"   [Port]", "WEB界面管理后台端口"},
      {"   [AutoSSL]", "WEB界面管理后台是否启用自动获取Let's Encrypt签发证书，若启用请将端口改为443"},
      {"   [Lang]", "WEB界面管理后台多语言支持，英文请将cn改为en"},
      {"   [LogLevel]", "服务端日志记录等级"},
      {"   [Password]", "WEB界面管理后台登录认证密码"},
      {"   [WgPrivateKey]", "wireguard服务端私钥PrivateKey"},
      {"   [WgDevice]", "wireguard服务端流量转发网卡名称,错误的网卡名将导致无法连接,建议wan口网卡"},
      {"   [WgPort]", "wireguard服务端监听UDP端口"},
      {"   [WgMTU]", "wireguard客户端将使用的MTU值"},
      {"   [WgPersistentKeepalive]", "wireguard客户端将使用的连接保活间隔"},
      {"   [WgAddress]", "wireguard服务端ip和网段范围"},
      {"   [WgDNS]", "wireguard客户端dns配置"},
      {"   [WgAllowedIPs]", "wireguard客户端流量要转发到服务端的ip地址范围"},
  };
  // Labels are ASCII; descriptions start in column 31.
  for (const auto& item : kItems) Entry(out, item.label, 30 - std::string_view(item.label).size(), item.desc);
  return out;
}

}  // namespace wgbox::cli
