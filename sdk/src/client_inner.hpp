#pragma once
// What a built client holds: checked once by ClientBuilder::build, never changed after.
#include <memory>
#include <string>

#include <keltram_sdk/client.hpp>
#include <keltram_sdk/transport.hpp>

namespace keltram_sdk {

struct ClientInner {
  Headers extra_headers;  // checked extra headers and the app header; names in lower case, first-insertion order
  std::string base_url;
  std::string bearer;                    // "Bearer {key}"
  Headers default_headers;               // the key's two headers, then the extra ones: on every request
  std::shared_ptr<Transport> transport;  // never null
  std::shared_ptr<Observer> observer;    // may be null
  DiagnosticSink sink;                   // empty: the "[sdk] " lines are dropped
  std::string spool_folder;              // where media answers are spooled; empty: held in memory
};

const ClientInner& inner_of(const Client& client);

}  // namespace keltram_sdk
