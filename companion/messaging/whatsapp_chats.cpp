// Chats, one chat and paced sending through the signed-in WhatsApp Web tab.

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"
#include "common/utf8.h"
#include "companion/messaging/whatsapp_web.h"

namespace companion::whatsapp_web {
namespace {

using common::Error;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The page's markup belongs to WhatsApp; these selector lists are the ones the bridge relies on.
#define QUARN_PANE R"('#pane-side, [data-testid="chat-list"], [aria-label="Chat list"]')"
#define QUARN_ROW R"('[role="listitem"], [data-testid="cell-frame-container"]')"
#define QUARN_COMPOSER \
  R"('div[contenteditable="true"][data-tab="10"], footer div[contenteditable="true"], [data-testid="conversation-compose-box-input"]')"
#define QUARN_OUTGOING \
  R"('#main div.message-out, [data-testid="msg-container"][data-out="true"], div.message-out')"
#define QUARN_MESSAGE_NODE R"('div.message-in, div.message-out, [data-testid="msg-container"]')"
#define QUARN_MESSAGE_LIST R"('[data-testid="conversation-panel-messages"]')"
// A message's own identifier, the data-id the page gives it (on the message element or one
// around it), or null. The page keeps it when it redraws the message, as it does not keep
// anything set on the element itself.
#define QUARN_MESSAGE_ID                                     \
  "const idOf = (el) => {"                                   \
  "  const holder = el.closest('[data-id]');"                \
  "  return holder ? holder.getAttribute('data-id') : null;" \
  "};"

// The first 20 named rows, and every unread row after them.
constexpr std::string_view kChatListScript = R"JS((() => {
  const digits = (t) => (t || "").replace(/[^0-9]/g, "");
  const text = (el) => (el ? (el.textContent || "") : "").trim();
  const pane = document.querySelector()JS" QUARN_PANE R"JS();
  if (!pane) return [];
  const out = [];
  for (const row of pane.querySelectorAll()JS" QUARN_ROW R"JS()) {
    const titleEl = row.querySelector('span[title], [data-testid="cell-frame-title"]');
    const name = titleEl ? (titleEl.getAttribute("title") || titleEl.textContent || "").trim() : "";
    if (!name) continue;
    const lastEl = row.querySelector('[data-testid="last-msg-status"] + span, span.matched-text, [data-testid="cell-frame-secondary"] span[title], .wa-last-msg');
    const last = lastEl ? (lastEl.getAttribute("title") || lastEl.textContent || "").trim() : "";
    const time = text(row.querySelector('[data-testid="cell-frame-secondary-detail"], .wa-time'));
    const marker = row.querySelector('[aria-label*="unread"], [data-testid="icon-unread-count"], .wa-unread');
    const unread = !!marker && text(marker) !== "0";
    const nameDigits = digits(name);
    const phone = nameDigits.length >= 7 ? nameDigits : (row.getAttribute("data-phone") || null);
    const id = row.getAttribute("data-chat-id") || phone || name;
    if (unread || out.length < 20) out.push({ id, name, phone, last_message: last, time, unread });
  }
  return out;
})())JS";

// A function of the chat id: opens the chat when it is not open, then reads what the
// conversation shows at once.
constexpr std::string_view kChatReadScript = R"JS((id) => {
  const digits = (t) => (t || "").replace(/[^0-9]/g, "");
  const idDigits = digits(id);
  const header = document.querySelector('#main header, [data-testid="conversation-header"]');
  const isOpen = !!header && (header.getAttribute("data-chat-id") === id ||
                              (idDigits !== "" && digits(header.textContent).includes(idDigits)));
  if (!isOpen) {
    const pane = document.querySelector()JS" QUARN_PANE R"JS();
    if (pane) {
      for (const row of pane.querySelectorAll()JS" QUARN_ROW R"JS()) {
        const span = row.querySelector("span[title]");
        const title = span ? span.getAttribute("title") : row.textContent;
        if (row.getAttribute("data-chat-id") === id ||
            (idDigits !== "" && (row.getAttribute("data-phone") === idDigits || digits(title).includes(idDigits))) ||
            (title || "").includes(id)) {
          row.click();
          break;
        }
      }
    }
  }
  const root = document.querySelector('#main, [data-testid="conversation-panel-messages"]') || document;
  const nodes = Array.from(root.querySelectorAll()JS" QUARN_MESSAGE_NODE R"JS()).slice(-30);
  const out = [];
  nodes.forEach((node, i) => {
    const textEl = node.querySelector('span.selectable-text, [data-testid="msg-text"], .copyable-text span');
    const text = ((textEl || node).textContent || "").trim();
    if (!text) return;
    const metaEl = node.querySelector('[data-testid="msg-meta"], .copyable-text[data-pre-plain-text]');
    out.push({
      id: node.getAttribute("data-id") || String(i + 1),
      out: node.classList.contains("message-out") || node.getAttribute("data-out") === "true",
      text,
      time: metaEl ? (metaEl.textContent || "").trim() : "",
    });
  });
  return out;
})JS";

constexpr std::string_view kComposerScript = "!!document.querySelector(" QUARN_COMPOSER ")";
// What the conversation shows before the Enter key: the outgoing messages' count, their
// identifiers and the last one's text; null while the message list has not been drawn (the
// composer may come first), because a list drawn later would look like a sent message.
constexpr std::string_view kBeforeSendScript = R"JS((() => {
  )JS" QUARN_MESSAGE_ID R"JS(
  // A page without a list element of its own has drawn it once it shows a message.
  if (!document.querySelector()JS" QUARN_MESSAGE_LIST R"JS() &&
      !document.querySelector()JS" QUARN_MESSAGE_NODE R"JS()) return null;
  const outs = Array.from(document.querySelectorAll()JS" QUARN_OUTGOING R"JS());
  const last = outs[outs.length - 1];
  return { count: outs.length, ids: outs.map(idOf).filter((id) => id !== null),
           last: last ? (last.textContent || "") : "" };
})())JS";
constexpr std::string_view kFocusScript = R"JS((() => {
  const el = document.querySelector()JS" QUARN_COMPOSER R"JS();
  if (el) el.focus();
  return !!el;
})())JS";
// Sent when the last outgoing message is one that was not there before the Enter key. With an
// identifier that holds on a page that shows only a window of the latest messages, for "ok"
// after "ok", and when the page rebuilds its elements. A page without identifiers gets by with
// what survives a redraw: more outgoing messages than before, or a last one whose text changed
// to hold the sent text (the same text again cannot be told from the older message).
constexpr std::string_view kConfirmScript = R"JS((before, text) => {
  )JS" QUARN_MESSAGE_ID R"JS(
  const outs = document.querySelectorAll()JS" QUARN_OUTGOING R"JS();
  const last = outs[outs.length - 1];
  if (!last) return false;
  const id = idOf(last);
  if (id !== null) return !before.ids.includes(id);
  const shown = last.textContent || "";
  return outs.length > before.count || (shown !== before.last && shown.includes(text));
})JS";

#undef QUARN_PANE
#undef QUARN_ROW
#undef QUARN_COMPOSER
#undef QUARN_OUTGOING
#undef QUARN_MESSAGE_NODE
#undef QUARN_MESSAGE_LIST
#undef QUARN_MESSAGE_ID

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

/// Polls `script` until it answers something other than false or null, and gives that answer;
/// none when `limit` passes first. An error of a poll ends it.
std::optional<json> poll_answer(WsStream& stream, std::string_view script, std::chrono::milliseconds limit,
                                std::chrono::milliseconds pause) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    json answer = cdp_eval_on(stream, script);
    if (!answer.is_null() && answer != json(false)) return answer;
    std::this_thread::sleep_for(pause);
  }
  return std::nullopt;
}

}  // namespace

void PacingGuard::check_and_record(Instant now) {
  using std::chrono::seconds;
  auto whole_seconds = [now](Instant then) { return std::chrono::floor<seconds>(now - then); };
  if (last && whole_seconds(*last) < seconds(3))
    throw Error("WhatsApp pacing limit: wait at least 3 seconds between messages.");
  while (!sends.empty() && whole_seconds(sends.front()) >= seconds(3600)) sends.pop_front();
  if (sends.size() >= 60) throw Error("WhatsApp hourly limit (60 messages per hour) reached.");
  last = now;
  sends.push_back(now);
}

std::string normalize_phone_digits(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  if (digits.starts_with("00") && digits.size() > 4) {
    digits.erase(0, 2);
  } else if (digits.starts_with("07") && digits.size() == 11) {
    digits.replace(0, 1, "44");
  }
  if (digits.size() < 7 || digits.size() > 15 || digits.front() == '0')
    throw Error("Invalid WhatsApp phone number.");
  return digits;
}

std::string encode_query_component(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

json WhatsAppWeb::chats() {
  const auto current = endpoint();
  if (!current) throw Error("WhatsApp Web is not connected.");
  json list;
  {
    FairPermit::Held held(permit_);
    list = cdp_eval(*current, kChatListScript);
  }
  return json{{"ok", true}, {"chats", std::move(list)}};
}

json WhatsAppWeb::chat(std::string_view raw_id) {
  const std::string_view id = trim_ascii(raw_id);
  auto allowed = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.' || c == '@' || c == '_';
  };
  if (id.empty() || id.size() > 64 || !std::all_of(id.begin(), id.end(), allowed))
    throw Error("Invalid chat identifier.");
  const auto current = endpoint();
  if (!current) throw Error("WhatsApp Web is not connected.");
  const std::string expression = fmt::format("({})({})", kChatReadScript, common::json_quote(id));
  json messages;
  {
    FairPermit::Held held(permit_);
    messages = cdp_eval(*current, expression);
  }
  return json{{"ok", true}, {"messages", std::move(messages)}};
}

json WhatsAppWeb::send(const json& body) {
  const auto to = body.is_object() ? body.find("to") : body.end();
  if (!body.is_object() || to == body.end() || !to->is_string())
    throw Error("Recipient phone number required.");
  const std::string digits = normalize_phone_digits(to->get<std::string>());
  const auto text_member = body.find("text");
  const bool has_text = text_member != body.end() && text_member->is_string();
  const std::string text(
      common::trim_white_space(has_text ? text_member->get_ref<const std::string&>() : std::string_view()));
  if (text.empty()) throw Error("Message text is required.");
  if (common::utf8_decode(text).size() > 4000) throw Error("Message exceeds 4000 characters.");
  const auto current = endpoint();
  if (!current) throw Error("WhatsApp Web is not connected.");

  FairPermit::Held held(permit_);
  {
    std::lock_guard lock(pacing_mutex_);
    pacing_.check_and_record(Clock::now());
  }
  const std::string address =
      fmt::format("{}send?phone={}&text={}", cdp_pipe::kWhatsAppPage, digits, encode_query_component(text));
  WsStream stream = open_cdp(*current);
  cdp_call(stream, "Page.navigate", json{{"url", address}});
  if (!poll_answer(stream, kComposerScript, 15s, 250ms))
    throw Error("WhatsApp composer did not appear in time.");
  // A conversation that draws no list in time (a page with neither a list nor a message) is
  // taken as empty.
  json before = poll_answer(stream, kBeforeSendScript, 5s, 250ms).value_or(json(nullptr));
  if (!before.is_object()) before = json{{"count", 0}, {"ids", json::array()}, {"last", ""}};
  try {
    cdp_eval_on(stream, kFocusScript);
  } catch (const Error&) {
    // Enter may still reach the composer; the confirmation decides.
  }
  const json enter{
      {"type", "keyDown"},          {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13},
      {"nativeVirtualKeyCode", 13}, {"text", "\r"}};
  cdp_call(stream, "Input.dispatchKeyEvent", enter);
  json release = enter;
  release["type"] = "keyUp";
  release.erase("text");
  cdp_call(stream, "Input.dispatchKeyEvent", release);
  const std::string confirm =
      fmt::format("({})({}, {})", kConfirmScript, common::json_text(before), common::json_quote(text));
  if (!poll_answer(stream, confirm, 8s, 200ms)) throw Error("Could not confirm WhatsApp message was sent.");
  {
    std::lock_guard lock(pacing_mutex_);
    const auto confirmed = Clock::now();
    pacing_.last = confirmed;
    if (!pacing_.sends.empty()) pacing_.sends.back() = confirmed;
  }
  return json{{"ok", true}};
}

}  // namespace companion::whatsapp_web
