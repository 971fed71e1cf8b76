/*
 * Renders orchestrator errors as diagnostic text and extracts their messages: debug_text wraps the
 * variant name around its payload, quoting the two message-carrying kinds through append_quoted.
 */
#include "orchestrator/src/error.h"

#include <cstdio>

namespace tarnix::orchestrator {
namespace {

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buffer[12];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buffer;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string debug_text(const OrchestratorError& error) {
  std::string out;
  if (const auto* e = std::get_if<InvalidPlan>(&error)) {
    out = "InvalidPlan(";
    append_quoted(out, e->message);
  } else if (const auto* u = std::get_if<Unsupported>(&error)) {
    out = "Unsupported(";
    append_quoted(out, u->message);
  } else {
    // BackendStatus is the only remaining alternative, so std::get cannot throw here.
    out = "BackendStatus(" + std::to_string(std::get<BackendStatus>(error).status);
  }
  out.push_back(')');
  return out;
}

std::string_view message_of(const OrchestratorError& error) {
  if (const auto* e = std::get_if<InvalidPlan>(&error)) return e->message;
  if (const auto* u = std::get_if<Unsupported>(&error)) return u->message;
  return {};
}

}  // namespace tarnix::orchestrator
