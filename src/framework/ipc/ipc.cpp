/*
 * Turns HTTP-style requests into command calls and their results back into responses. A request is
 * admitted on its head alone, then admitted again when it is handled whole, after which its body
 * is parsed and the call dispatched. The result comes back through a callback that builds the
 * response and passes it to the endpoint's main-thread hook. The app wiring at the end supplies
 * the key, permissions, plug-ins and channel store that these steps consult.
 */
#include "framework/ipc/ipc.h"

#include <cstdio>

#include "framework/app.h"
#include "framework/ipc/ipc_dispatch.h"
#include "framework/ipc_contract.h"
#include "framework/uri_text.h"
#include "framework/worker_pool.h"

namespace qavo::ipc {
namespace {

using nlohmann::json;
namespace contract = ipc_contract;

void add_cors(http::Response& r) { r.headers.emplace_back("Access-Control-Allow-Origin", "*"); }

http::Response text_answer(int status, std::string_view text) {
  http::Response r;
  r.status = status;
  add_cors(r);
  r.headers.emplace_back("Content-Type", "text/plain");
  r.body.assign(text.begin(), text.end());
  return r;
}

Caller caller_of(const http::Request& request, const RequestHead& head) {
  // The request names only a window, so its label also serves as the web view label when grants
  // are matched.
  return Caller{request.window, request.window, is_local_origin(head.origin), head.origin};
}

}  // namespace

// A failed command still gets status 200; the page tells success from failure by the status
// header, which must be exposed for a cross-origin script to read it.
http::Response answer(const InvokeResult& result) {
  http::Response r;
  r.status = 200;
  add_cors(r);
  r.headers.emplace_back("Access-Control-Expose-Headers", std::string(contract::kResponseStatusHeader));
  r.headers.emplace_back(std::string(contract::kResponseStatusHeader), result.ok ? "ok" : "error");
  if (const auto* bytes = std::get_if<http::Bytes>(&result.value)) {
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.body = *bytes;
  } else {
    r.headers.emplace_back("Content-Type", "application/json");
    std::string text = json_text(std::get<json>(result.value));
    r.body.assign(text.begin(), text.end());
  }
  return r;
}

http::Admission admit(const Endpoint& ep, const http::Request& request) {
  // Answered before the key is looked at, because a browser's preflight names the custom headers
  // without sending their values.
  if (request.method == "OPTIONS") {
    http::Response r;
    add_cors(r);
    r.headers.emplace_back("Access-Control-Allow-Headers", "*");
    return http::Admission::answer_now(std::move(r));
  }
  if (request.method != "POST") return http::Admission::answer_now(text_answer(405, "only POST and OPTIONS are allowed"));
  auto head = parse_head(request);
  if (!head) return http::Admission::answer_now(text_answer(500, head.error()));
  if (!same_key(head->invoke_key, ep.invoke_key)) {
    warn_wrong_key(ep);
    return http::Admission::dropped();
  }
  auto access = authorize(ep, head->command, caller_of(request, *head));
  // A refusal is sent as a failed command, with status 200 and "error" in the header, unlike a
  // malformed head, which gets 500.
  if (!access) return http::Admission::answer_now(answer(InvokeResult::failure(access.error())));
  return http::Admission::read();
}

void handle(const Endpoint& ep, http::Request request, http::Reply reply) {
  // The same checks as before the body was read, so a request handed over
  // whole (the probe, the tests) passes them too.
  http::Admission admission = admit(ep, request);
  if (admission.kind == http::Admission::Kind::drop) return;
  if (admission.kind == http::Admission::Kind::answer) return reply(std::move(admission.response));
  // Exactly 67,108,864 bytes still pass; one more is refused.
  if (request.body.size() > kMaxBodyBytes) return reply(http::body_too_large(kMaxBodyBytes));
  auto head = parse_head(request);
  // The head can be used unchecked because admission has already parsed this same request.
  auto body = parse_body(*head, request.body);
  if (!body) return reply(text_answer(500, body.error()));
  request.body = {};
  Caller caller = caller_of(request, *head);
  // Commands read their own headers ("path", "options"); the key is not theirs.
  std::erase_if(request.headers, [](const auto& h) {
    return ascii_lowered(h.first) == ascii_lowered(contract::kInvokeKeyHeader);
  });
  // Copied so that the callback does not depend on the endpoint still existing when the command
  // finishes.
  auto to_main = ep.to_main;
  run_call(ep, head->command, std::move(*body), std::move(request.headers), caller,
           [to_main, reply = std::move(reply)](InvokeResult result) {
             // Shared so that the copyable function handed on need not copy the body; the response
             // is moved out, so `send` must run only once.
             auto response = std::make_shared<http::Response>(answer(result));
             auto send = [reply, response] { reply(std::move(*response)); };
             if (to_main) to_main(send);
             else send();
           });
}

http::AsyncEndpoint scheme_endpoint(App& app) {
  // Both handlers share ownership of this endpoint, but it refers to the app by reference, so the
  // app must outlive them.
  auto endpoint = std::make_shared<Endpoint>(endpoint_for(app));
  http::AsyncEndpoint out;
  out.admit = [endpoint](const http::Request& head) { return admit(*endpoint, head); };
  out.handle = [endpoint](http::Request request, http::Reply reply) {
    handle(*endpoint, std::move(request), std::move(reply));
  };
  out.body_limit = kMaxBodyBytes;
  return out;
}

Endpoint endpoint_for(App& app) {
  Endpoint ep;
  ep.invoke_key = app.invoke_key();
  ep.access = [&app](std::string_view command, const Caller& caller) {
    return app.context().permissions.check(command, caller);
  };
  ep.find_plugin = [&app](std::string_view name) { return app.plugins().find(name); };
  ep.to_main = [](std::function<void()> fn) { post_to_main(std::move(fn)); };
  ep.warn = [](std::string_view line) {
    // The length is passed explicitly because a string view need not end in a null character.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
  };
  ep.channels = app_channel_store();
  return ep;
}

}  // namespace qavo::ipc
