/*
 * Registers one POST route per entry of the endpoint table, catch-all routes for other requests,
 * and the handlers for errors, exceptions and logging. A request to an endpoint gets an id, has
 * its key checked, is looked up in the idempotency ledger, and is then parsed, answered and
 * settled. Answers pass through the finish lambda, which charges the balance and sets the metadata
 * headers; a repeat skips it and is copied from the ledger. The balance and the request counter
 * are atomics because pool threads share them. bind() has to succeed before serve(), while stop()
 * may come from another thread at any point.
 */
#include "server.hpp"

#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "answers.hpp"

namespace devgateway {
namespace {

constexpr const char* JSON_TYPE = "application/json";

// The keys as the client sends them: X-API-Key, and the token of "Bearer <token>".
std::vector<std::string> api_keys(const httplib::Request& req) {
  std::vector<std::string> keys;
  if (std::string key = req.get_header_value("X-API-Key"); !key.empty()) {
    keys.push_back(std::move(key));
  }
  // The scheme is matched case-sensitively, and a bare "Bearer " of 7 characters counts as no key.
  // "Bearer abc" gives "abc".
  if (std::string auth = req.get_header_value("Authorization"); auth.starts_with("Bearer ") && auth.size() > 7) {
    keys.push_back(auth.substr(7));
  }
  return keys;
}

// Nothing when every key sent is the demo key, the gateway's refusal otherwise.
std::optional<Answer> refuse_key(const httplib::Request& req) {
  const std::vector<std::string> keys = api_keys(req);
  if (keys.empty()) {
    return error_answer(401, "no API key: send Authorization: Bearer <key> or X-API-Key", "missing_api_key",
                        "authentication");
  }
  // One wrong key is enough to refuse: a correct X-API-Key next to a wrong bearer token still gets
  // a 401.
  for (const std::string& key : keys) {
    if (key != DEMO_KEY) {
      Answer refusal = error_answer(401, "the API key is not valid", "invalid_api_key", "authentication");
      // The note goes to the log; the client sees just the error body.
      refusal.note = fmt::format("the key is not the demo's: it takes {}", DEMO_KEY);
      return refusal;
    }
  }
  return std::nullopt;
}

// Matches the whole path exactly; null tells the catch-all routes to answer 404 and not 405.
const Endpoint* endpoint_for(std::string_view path) {
  for (const Endpoint& e : endpoints()) {
    if (e.path == path) {
      return &e;
    }
  }
  return nullptr;
}

// Reasons for the statuses the HTTP layer sets on its own.
std::string reason_for(int status) {
  switch (status) {
    case 400:
      return "the request is not valid HTTP";
    case 413:
      return fmt::format("the body is larger than {} bytes", MAX_BODY_BYTES);
    case 414:
      return "the request target is too long";
    case 416:
      return "the range cannot be satisfied";
    default:
      return fmt::format("the request failed with status {}", status);
  }
}

// Writes compact JSON. Invalid UTF-8, which may come from echoed input, is replaced, where the
// default handler would throw.
std::string dump(const Json& body) { return body.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The answer as it went out, for the repeats of its key.
KeptAnswer kept(const httplib::Response& res) {
  // The copied headers include Content-Type and the X-ORU ones, so a repeat shows the request id
  // and balance of the first answer.
  KeptAnswer answer{res.status, {}, res.body};
  for (const auto& [name, value] : res.headers) {
    answer.headers.emplace_back(name, value);
  }
  return answer;
}

// Settles a fresh key with the answer given, or with none when the handler threw.
class Settling {
 public:
  Settling(KeyLedger& keys, std::string key) : keys_(keys), key_(std::move(key)) {}
  // Runs on each way out of the route, also while an exception unwinds, so a key that was begun
  // does not stay unsettled.
  ~Settling() { keys_.settle(key_, std::move(answer_)); }
  Settling(const Settling&) = delete;
  Settling& operator=(const Settling&) = delete;
  void answered(const httplib::Response& res) { answer_ = kept(res); }

 private:
  KeyLedger& keys_;
  std::string key_;
  std::optional<KeptAnswer> answer_;
};

}  // namespace

Gateway::Gateway(std::function<void(std::string_view)> log)
    : server_(std::make_unique<httplib::Server>()), log_(std::move(log)) {
  httplib::Server& s = *server_;
  s.set_tcp_nodelay(true);
  // The library's default adds SO_REUSEPORT, which lets a second gateway share
  // a port that is in use instead of failing to bind it.
  s.set_socket_options([](int sock) {
    int yes = 1;
    // Lets a restarted gateway bind its port while old connections are still in TIME_WAIT.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // A larger body gets a 413 from the library, which the error handler below turns into JSON.
  s.set_payload_max_length(MAX_BODY_BYTES);

  // Takes the cost (never below zero) and sends the metadata every answer carries.
  auto finish = [this](httplib::Response& res, const Answer& answer, const std::string& model,
                       const std::string& request_id) {
    const bool ok = answer.status >= 200 && answer.status < 300;
    const std::int64_t cost = ok ? answer.cost_ticks : 0;
    std::int64_t balance = balance_.load();
    // A failed exchange reloads balance with the current value, so the new one is computed afresh
    // and no other thread's charge is lost. On success balance still holds the old value, hence
    // the subtraction after the loop. With 100 left and a cost of 250, the result is 0.
    while (!balance_.compare_exchange_weak(balance, std::max<std::int64_t>(0, balance - cost))) {
    }
    balance = std::max<std::int64_t>(0, balance - cost);
    Json body = answer.body;
    // Needs a body that is a JSON object, as the fields are added by name. Failures carry these
    // values in the headers alone, with a cost of 0.
    if (ok && answer.bookkeeping) {
      body["cost_ticks"] = cost;
      body["balance_after"] = balance;
      body["request_id"] = request_id;
    }
    res.status = answer.status;
    res.set_header("X-ORU-Request-Id", request_id);
    res.set_header("X-ORU-Model", model);
    res.set_header("X-ORU-Cost-Ticks", std::to_string(cost));
    res.set_header("X-ORU-Balance-After", std::to_string(balance));
    res.set_content(dump(body), JSON_TYPE);
  };
  // The atomic counter keeps ids distinct across threads: dev-000001, dev-000002 and so on,
  // growing wider after 999999.
  auto new_request_id = [this] { return fmt::format("dev-{:06}", next_request_++); };

  for (const Endpoint& e : endpoints()) {
    // Captures finish by value because the routes outlive this constructor, but e by reference, so
    // the endpoint table must outlive the server.
    const auto handle = [this, &e, finish](const httplib::Request& req, httplib::Response& res,
                                           const std::string& request_id) {
      std::string model(e.default_model);
      Json body;
      try {
        body = Json::parse(req.body);
      } catch (const Json::parse_error& err) {
        return finish(
            res, error_answer(400, fmt::format("malformed JSON: {}", err.what()), "invalid_json", "invalid_request"),
            model, request_id);
      }
      if (!body.is_object()) {
        return finish(res, error_answer(400, "the body must be a JSON object", "invalid_request", "invalid_request"),
                      model, request_id);
      }
      // A missing, null or empty model keeps the endpoint's default, which also labels the
      // refusals above.
      if (auto m = body.find("model"); m != body.end() && !m->is_null()) {
        if (!m->is_string()) {
          return finish(res, error_answer(400, "model must be a string", "invalid_request", "invalid_request"), model,
                        request_id);
        }
        if (!m->get_ref<const std::string&>().empty()) {
          model = m->get<std::string>();
        }
      }
      const Answer answer = e.answer(Call{body, model, request_id});
      if (!answer.note.empty()) {
        log_(fmt::format("{} {}", request_id, answer.note));
      }
      finish(res, answer, model, request_id);
    };
    s.Post(std::string(e.path),
           [this, &e, finish, new_request_id, handle](const httplib::Request& req, httplib::Response& res) {
             const std::string request_id = new_request_id();
             // A key that is not the demo's is refused before any ledger sees it.
             if (std::optional<Answer> refusal = refuse_key(req)) {
               if (!refusal->note.empty()) {
                 log_(fmt::format("{} {}", request_id, refusal->note));
               }
               return finish(res, *refusal, std::string(e.default_model), request_id);
             }
             const std::string key = req.get_header_value("Idempotency-Key");
             // The body goes along with the key, so the ledger can tell a repeat from another
             // request under the same key.
             const KeyLedger::Verdict verdict = keys_.begin(key, req.body);
             // Bypasses finish: a repeat costs nothing and gets no new id. The body is set
             // directly because Content-Type is already among the kept headers.
             if (const auto* repeat = std::get_if<KeyLedger::Repeat>(&verdict)) {
               res.status = repeat->answer.status;
               for (const auto& [name, value] : repeat->answer.headers) {
                 res.set_header(name, value);
               }
               res.body = repeat->answer.body;
               return;
             }
             // Returns before a Settling exists, so a conflicting request cannot overwrite the
             // answer kept for the key.
             if (const auto* conflict = std::get_if<KeyLedger::Conflict>(&verdict)) {
               return finish(res, error_answer(409, conflict->message, "idempotency_key_conflict", "invalid_request"),
                             std::string(e.default_model), request_id);
             }
             // Has to exist before handle runs, and answered() has to come after it, once the
             // response is complete. Error answers such as a 400 for malformed JSON are kept too;
             // a throw skips answered() and settles the key with none.
             Settling settling(keys_, key);
             handle(req, res, request_id);
             settling.answered(res);
           });
  }

  // Anything else: 405 for a known path, 404 for the rest.
  auto elsewhere = [finish, new_request_id](const httplib::Request& req, httplib::Response& res) {
    // Routes are tried in the order they were added, so a POST to a known path never gets here:
    // the 405 is for other methods.
    Answer a =
        endpoint_for(req.path)
            ? error_answer(405, fmt::format("{} takes POST only", req.path), "method_not_allowed", "invalid_request")
            : error_answer(404, fmt::format("no endpoint {}", req.path), "not_found", "not_found");
    finish(res, a, "", new_request_id());
  };
  s.Get(".*", elsewhere);
  s.Post(".*", elsewhere);
  s.Put(".*", elsewhere);
  s.Patch(".*", elsewhere);
  s.Delete(".*", elsewhere);
  s.Options(".*", elsewhere);

  // Failures the HTTP layer answers itself (a malformed request, a body too large).
  s.set_error_handler(
      httplib::Server::HandlerWithResponse([finish, new_request_id](const httplib::Request&, httplib::Response& res) {
        // The library also calls this for error answers that finish has already written; a body
        // that is present must be left alone.
        if (!res.body.empty()) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        finish(res,
               error_answer(res.status, reason_for(res.status), res.status == 413 ? "payload_too_large" : "bad_request",
                            "invalid_request"),
               "", new_request_id());
        return httplib::Server::HandlerResponse::Handled;
      }));
  s.set_exception_handler(
      [finish, new_request_id](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        // Unwinding has already settled the request's key with no answer by now.
        finish(res, error_answer(500, "internal error", "internal_error", "server"), "", new_request_id());
      });

  // The task queue is made as the accept loop starts: the first moment at
  // which the server's stop() takes effect.
  s.new_task_queue = [this] {
    // The lock orders this against stop(): either stop() finds serving_ set and stops the server
    // itself, or its request is seen here. Without it a stop could fall between the two and be
    // lost.
    std::lock_guard lock(mutex_);
    serving_ = true;
    if (stop_asked_) {
      server_->stop();
    }
    // The server takes ownership of the pool and deletes it.
    return new httplib::ThreadPool(CPPHTTPLIB_THREAD_POOL_COUNT);
  };

  s.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    log_(fmt::format("{} {} {} {}", req.method, req.path, res.status, res.get_header_value("X-ORU-Request-Id")));
  });
}

// Defined here, where httplib::Server is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
Gateway::~Gateway() = default;

std::optional<int> Gateway::bind(int port) {
  if (port == 0) {
    // The library reports failure as a negative port.
    int bound = server_->bind_to_any_port("127.0.0.1");
    return bound > 0 ? std::optional<int>(bound) : std::nullopt;
  }
  return server_->bind_to_port("127.0.0.1", port) ? std::optional<int>(port) : std::nullopt;
}

bool Gateway::serve() { return server_->listen_after_bind(); }

void Gateway::stop() {
  std::lock_guard lock(mutex_);
  stop_asked_ = true;
  // Before the accept loop starts, the flag alone is set and the task queue hook acts on it.
  if (serving_) {
    server_->stop();
  }
}

}  // namespace devgateway
