/*
 * Covers the kernel module helpers: turning file paths into module names, finding a module's file
 * by walking a module tree, reading its dependencies from modules.dep, judging its state from a
 * /proc/modules listing and modules.builtin, and trying to load it. The ModuleTree fixture writes
 * a small tree under a fresh temporary directory. It points a ModuleHost at that tree through root
 * and proc_modules, so each lookup reads only files the test wrote. The load tests do reach the
 * kernel, but the files they hand it hold plain text.
 */
#include "wg/module.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace wgbox::wg {
namespace {

namespace fs = std::filesystem;

// From the cases, a name is the last path element cut at its first dot, with dashes turned into
// underscores and leading spaces dropped. For example, "nf-nat.ko" gives "nf_nat" and "a.b.c.d"
// gives "a".
TEST(ModuleNames, PathToName) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"kernel/drivers/net/tun.ko", "tun"},
               {"kernel/net/netfilter/nf-nat.ko", "nf_nat"},
               {"/lib/modules/6.1/kernel/drivers/net/wireguard/wireguard.ko.xz", "wireguard"},
               {"a.b.c.d", "a"},
               {" spaced-name.ko", "spaced_name"},
               {"noext", "noext"}};
  for (const auto& c : cases) EXPECT_EQ(pathToName(c.in), c.want) << c.in;
  // cleanName trims whitespace on both ends, tabs included, and replaces each dash with an
  // underscore.
  EXPECT_EQ(cleanName("  ip6-udp-tunnel \t"), "ip6_udp_tunnel");
}

// A module tree laid out as a distribution ships it, plus a /proc/modules file.
class ModuleTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX of this writable buffer in place, and base_ takes the resulting
    // path.
    char tmpl[] = "/tmp/wgbox-modules-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    host_.root = base_ + "/lib/modules/6.1.0";
    host_.proc_modules = base_ + "/proc-modules";
    // tun.ko is written twice, and extra/ sorts before kernel/, so a lexical walk meets
    // extra/tun.ko first. hidden.ko is also reachable through the aa-link symlink made below.
    for (const char* f : {"extra/tun.ko", "kernel/drivers/net/tun.ko", "kernel/drivers/net/wireguard/wireguard.ko.xz",
                          "kernel/net/ipv4/udp_tunnel.ko", "kernel/net/ipv6/ip6_udp_tunnel.ko",
                          "kernel/net/netfilter/nf-nat.ko", "zz/target/hidden.ko"})
      Write("lib/modules/6.1.0/" + std::string(f), "not really a module");
    fs::create_directory_symlink(host_.root + "/zz/target", host_.root + "/aa-link");
    // The wireguard line ends in \r\n and lists udp_tunnel before ip6_udp_tunnel. nf-nat.ko has no
    // line at all, which the Dependencies and TryToLoad tests rely on.
    Write("lib/modules/6.1.0/modules.dep",
          "kernel/drivers/net/tun.ko:\n"
          "kernel/drivers/net/wireguard/wireguard.ko.xz: kernel/net/ipv4/udp_tunnel.ko kernel/net/ipv6/ip6_udp_tunnel.ko\r\n"
          "kernel/net/ipv4/udp_tunnel.ko:\n");
    Write("lib/modules/6.1.0/modules.builtin", "kernel/net/unix/unix.ko\nkernel/drivers/block/loop.ko\n");
    // Each line gives name, size, use count, users and state. udp_tunnel has a user, nf_nat is
    // unloading, and "Weird" is a state word that matches no known one.
    Write("proc-modules",
          "udp_tunnel 32768 1 wireguard, Live 0x0000000000000000\n"
          "ip6_udp_tunnel 16384 0 - Live 0x0000000000000000\n"
          "nf_nat 49152 0 - Unloading 0x0000000000000000\n"
          "loading_one 100 0 - Loading 0x0\n"
          "odd 100 0 - Weird 0x0\n");
  }
  void TearDown() override { fs::remove_all(base_); }
  void Write(const std::string& rel, const std::string& text) {
    fs::path p = base_ + "/" + rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string base_;
  ModuleHost host_;
};

TEST_F(ModuleTree, PathWalkIsLexicalAndSkipsLinks) {
  EXPECT_EQ(*getModulePath(host_, "tun"), host_.root + "/extra/tun.ko");
  EXPECT_EQ(*getModulePath(host_, "nf_nat"), host_.root + "/kernel/net/netfilter/nf-nat.ko");
  EXPECT_EQ(*getModulePath(host_, "wireguard"), host_.root + "/kernel/drivers/net/wireguard/wireguard.ko.xz");
  // Reached only through zz/, never through the aa-link symbolic link that sorts first.
  EXPECT_EQ(*getModulePath(host_, "hidden"), host_.root + "/zz/target/hidden.ko");
  EXPECT_EQ(*getModulePath(host_, "absent"), "");
  // A root that does not exist yields an empty path, not an error, since the result is
  // dereferenced directly.
  EXPECT_EQ(*getModulePath(ModuleHost{.root = base_ + "/nowhere"}, "tun"), "");
}

TEST_F(ModuleTree, Dependencies) {
  // Dependencies come back in modules.dep order with paths joined to root. The trailing \r must
  // not cling to the last name.
  auto deps = getModuleDependencies(host_, "wireguard");
  ASSERT_TRUE(deps) << deps.error().message;
  ASSERT_EQ(deps->size(), 2u);
  EXPECT_EQ((*deps)[0].name, "udp_tunnel");
  EXPECT_EQ((*deps)[0].path, host_.root + "/kernel/net/ipv4/udp_tunnel.ko");
  EXPECT_EQ((*deps)[1].name, "ip6_udp_tunnel");
  EXPECT_TRUE(getModuleDependencies(host_, "tun")->empty());
  // nf_nat has a module file but no modules.dep line, and that case is reported as not found.
  EXPECT_EQ(getModuleDependencies(host_, "nf_nat").error().message, "module not found");
}

TEST_F(ModuleTree, StatusFromProcModules) {
  struct Case {
    const char* name;
    ModuleStatus want;
    bool enabled;
  } cases[] = {
      {"udp_tunnel", ModuleStatus::statusInUse, true},      {"ip6_udp_tunnel", ModuleStatus::statusLive, true},
      {"nf_nat", ModuleStatus::statusUnloading, false},     {"loading_one", ModuleStatus::statusLoading, true},
      {"odd", ModuleStatus::statusNotLoaded, false},        {"tun", ModuleStatus::statusNotLoaded, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*moduleStatus(host_, c.name), c.want) << c.name;
    EXPECT_EQ(isModuleEnabled(host_, c.name), c.enabled) << c.name;
  }
  EXPECT_TRUE(isModuleEnabled(host_, "loop"));  // built in
  ModuleHost no_proc = host_;
  no_proc.proc_modules = base_ + "/missing";
  // Without the proc file, moduleStatus fails, yet isModuleEnabled still answers true for a module
  // named in modules.builtin.
  EXPECT_FALSE(moduleStatus(no_proc, "tun"));
  EXPECT_TRUE(isModuleEnabled(no_proc, "unix"));
}

TEST_F(ModuleTree, TryToLoad) {
  // Nothing to find: false, with no error.
  auto absent = tryToLoadModule(host_, "absent");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  // Already loaded or built in: true without touching the kernel.
  EXPECT_TRUE(*tryToLoadModule(host_, "ip6_udp_tunnel"));
  EXPECT_TRUE(*tryToLoadModule(host_, "loop"));
  // A module file without a modules.dep line: the nested texts reach the caller.
  auto no_dep = tryToLoadModule(host_, "nf_nat");
  ASSERT_FALSE(no_dep);
  EXPECT_EQ(no_dep.error().message, "couldn't load nf_nat module, error: couldn't load list of module nf_nat dependecies");
}

TEST_F(ModuleTree, DependencyFailureNamesTheDependency) {
  // udp_tunnel is in use (skipped); ip6_udp_tunnel is Live (skipped); so the
  // kernel is asked for wireguard itself, which refuses a file that is not a module.
  auto st = loadModuleWithDependencies(host_, "wireguard", host_.root + "/kernel/drivers/net/wireguard/wireguard.ko.xz");
  EXPECT_FALSE(st);
  // With an empty listing, udp_tunnel is no longer loaded, so loading it is tried first. The
  // kernel refuses the text file, and the error names that dependency.
  Write("proc-modules", "");
  auto dep = loadModuleWithDependencies(host_, "wireguard", host_.root + "/kernel/drivers/net/wireguard/wireguard.ko.xz");
  ASSERT_FALSE(dep);
  EXPECT_EQ(dep.error().message, "couldn't load dependecy module udp_tunnel for wireguard");
}

}  // namespace
}  // namespace wgbox::wg
