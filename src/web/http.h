// The request and response records that every handler sees. They hold no
// library types, so HTTP/1.1 and HTTP/2 connections fill and drain the same
// records and handlers stay plain functions of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace wgbox::web {

inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
inline constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

struct Header {
  std::string name;
  std::string value;
};

// Header fields in arrival (or insertion) order; names compare case-insensitively.
class Headers {
 public:
  std::string_view Get(std::string_view name) const;  // first value, empty when absent
  bool Has(std::string_view name) const;
  void Add(std::string name, std::string value);
  void Set(std::string name, std::string value);  // replaces every field of that name
  void Del(std::string_view name);

  std::vector<Header>::const_iterator begin() const { return list_.begin(); }
  std::vector<Header>::const_iterator end() const { return list_.end(); }
  std::size_t size() const { return list_.size(); }

 private:
  std::vector<Header> list_;
};

struct Request {
  std::string method;     // "GET", as sent
  std::string path;       // percent-decoded path of the target
  std::string raw_query;  // the text after "?", undecoded
  Headers headers;
  std::string body;
  std::string remote;  // "ip:port" of the client
  bool tls = false;

  // Splits an origin-form target into path and query; false when it is malformed.
  bool SetTarget(std::string_view target);
  // Value of the first cookie of that name over all Cookie fields.
  std::optional<std::string> Cookie(std::string_view name) const;
  // Whether the query holds a parameter of that name (any value).
  bool HasQueryParam(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool committed = false;  // a reply has been written; later replies are dropped
};

std::string_view StatusText(int status);

// An error that carries an HTTP status: its code is the status (400..599,
// a range that no errno value reaches) and its message the reply's text.
Error HttpError(int status, std::string message = {});
bool IsHttpError(const Error& e);

// "Date" field value for now, as HTTP writes it.
std::string HttpDateNow();

}  // namespace wgbox::web
