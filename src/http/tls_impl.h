#pragma once

// Internal to src/http: the part of a TLSContext the server uses.

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "http/tls.h"

namespace tb::http {

struct TLSContext::Impl {
  // The context for a connection accepted now. The connection keeps this
  // reference for its whole life, so a reload never takes a context away
  // from a connection that uses it.
  std::shared_ptr<boost::asio::ssl::context> Current() const {
    std::lock_guard lock(mu);
    return ctx;
  }

  std::string certFile;
  std::string keyFile;
  mutable std::mutex mu;
  std::shared_ptr<boost::asio::ssl::context> ctx;  // mu
};

}  // namespace tb::http
