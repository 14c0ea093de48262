#pragma once
// The stand-in WhatsApp Web page: the markup the bridge's page scripts read and click.

#include <string_view>

namespace companion::test {

/// "__SIGNED_IN__" is replaced with true or false when served.
inline constexpr std::string_view kFakeWhatsAppPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>WhatsApp</title></head>
<body><div id="app"></div>
<script>
const signedIn = __SIGNED_IN__;
const KEY = "fake-whatsapp";
// Dora's number: the page keeps the composer text and never shows the sent message.
const DROP = "447700900444";
const outgoing = (texts) => texts.map((text) => ({ out: true, text, time: "05:00" }));
function initial() {
  const chats = [
    { id: "447700900111@c.us", name: "Alice Smith", phone: "447700900111", unread: 2, time: "09:41",
      messages: [ { out: false, text: "Hi there", time: "09:30" }, { out: true, text: "hello", time: "09:31" },
                  { out: false, text: "See you at 5", time: "09:41" } ] },
    { id: "447700900222@c.us", name: "Bob +44 7700 900222", phone: "", unread: 0, time: "08:10",
      messages: [ { out: false, text: "Lunch?", time: "08:10" } ] },
    { id: "team@g.us", name: "Team Chat", phone: "", unread: 0, time: "Yesterday",
      messages: [ { out: false, text: "Stand-up moved", time: "17:00" } ] },
    { id: "447700900444@c.us", name: "Dora", phone: DROP, unread: 0, time: "07:00",
      messages: [ { out: true, text: "hello again", time: "07:00" } ] },
    { id: "nameless@c.us", name: "", phone: "", unread: 0, time: "", messages: [] },
  ];
  for (let i = 1; i <= 21; i++)
    chats.push({ id: "filler" + i + "@c.us", name: "Filler " + i, phone: "", unread: 0, time: "Monday",
                 messages: [ { out: false, text: "note " + i, time: "10:00" } ] });
  chats.push({ id: "447700900555@c.us", name: "Zed Late", phone: "447700900555", unread: 1, time: "06:00",
               messages: [ { out: false, text: "Late news", time: "06:00" } ] });
  // Past the twentieth row and read, so the chat list leaves them out. Wendy's conversation
  // shows only its last three messages; Olly's too, and it never shows a sent message.
  chats.push({ id: "447700900666@c.us", name: "Wendy Window", phone: "447700900666", unread: 0, time: "",
               window: 3, messages: [] });
  chats.push({ id: "447700900777@c.us", name: "Olly", phone: "447700900777", unread: 0, time: "05:00",
               window: 3, drops: true, messages: outgoing(["one", "two", "three", "ok"]) });
  // Pages that redraw themselves, all ending on an outgoing "ok", one that shows a sent message
  // and one that never does for each shape: "redraw" rebuilds the message elements at once on
  // Enter and shows the sent message a moment later; "late" draws the message list a moment
  // after the composer, on every drawing; "anonymous" gives its messages no data-id and shows
  // only the last three.
  const shapes = [ { key: "redraw", redraw: true }, { key: "late", late: true },
                   { key: "anonymous", anonymous: true, redraw: true, window: 3 } ];
  shapes.forEach((shape, i) => {
    for (const drops of [true, false]) {
      const phone = "4477009008" + i + (drops ? "1" : "2");
      const name = shape.key + (drops ? " drops" : " shows");
      chats.push(Object.assign({ id: phone + "@c.us", name, phone, unread: 0, time: "04:00", drops,
                                 messages: outgoing(["one", "two", "three", "ok"]) }, shape));
    }
  });
  return { chats, open: null };
}
let state = JSON.parse(localStorage.getItem(KEY) || "null") || initial();
const save = () => localStorage.setItem(KEY, JSON.stringify(state));
const el = (tag, attrs, text) => {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v; else e.setAttribute(k, v);
  }
  if (text !== undefined) e.textContent = text;
  return e;
};
function render(prefill) {
  const app = document.getElementById("app");
  app.textContent = "";
  if (!signedIn) { app.appendChild(el("div", { "data-ref": "qr-code" }, "Scan me")); return; }
  const pane = el("div", { id: "pane-side" });
  for (const chat of state.chats) {
    const row = el("div", { role: "listitem", "data-chat-id": chat.id });
    if (chat.phone) row.setAttribute("data-phone", chat.phone);
    row.appendChild(el("span", { title: chat.name }, chat.name));
    const last = chat.messages.length ? chat.messages[chat.messages.length - 1].text : "";
    row.appendChild(el("span", { class: "wa-last-msg", title: last }, last));
    row.appendChild(el("span", { class: "wa-time" }, " " + chat.time + " "));
    if (chat.unread) row.appendChild(el("span", { class: "wa-unread" }, String(chat.unread)));
    row.addEventListener("click", () => { state.open = chat.id; chat.unread = 0; save(); render(); });
    pane.appendChild(row);
  }
  app.appendChild(pane);
  const chat = state.chats.find((c) => c.id === state.open);
  if (!chat) return;
  const main = el("div", { id: "main" });
  main.appendChild(el("header", { "data-chat-id": chat.id }, chat.name));
  const list = el("div", { "data-testid": "conversation-panel-messages" });
  const shown = chat.window ? chat.messages.slice(-chat.window) : chat.messages;
  const skipped = chat.messages.length - shown.length;
  shown.forEach((m, i) => {
    const node = el("div", { class: m.out ? "message-out" : "message-in" });
    if (!chat.anonymous) node.setAttribute("data-id", chat.id + "#" + (skipped + i + 1));
    node.appendChild(el("span", { class: "selectable-text" }, " " + m.text + " "));
    node.appendChild(el("span", { "data-testid": "msg-meta" }, m.time));
    list.appendChild(node);
  });
  const footer = el("footer");
  const composer = el("div", { contenteditable: "true", "data-tab": "10" });
  if (prefill) composer.textContent = prefill;
  composer.addEventListener("keydown", (event) => {
    if (event.key !== "Enter") return;
    event.preventDefault();
    const text = composer.textContent.trim();
    if (!text) return;
    const shows = chat.phone !== DROP && !chat.drops;
    const show = () => {
      chat.messages.push({ out: true, text, time: "12:00" });
      save();
      render();
    };
    if (chat.redraw) {
      render();
      if (shows) setTimeout(show, 300);
    } else if (shows) {
      show();
    }
  });
  footer.appendChild(composer);
  main.appendChild(footer);
  if (chat.late) setTimeout(() => main.insertBefore(list, footer), 1000);
  else main.insertBefore(list, footer);
  app.appendChild(main);
}
const params = new URLSearchParams(location.search);
if (signedIn && location.pathname === "/send" && params.get("phone")) {
  const phone = params.get("phone");
  let chat = state.chats.find((c) => c.phone === phone || c.id === phone + "@c.us");
  if (!chat) {
    chat = { id: phone + "@c.us", name: "+" + phone, phone, unread: 0, time: "", messages: [] };
    state.chats.unshift(chat);
  }
  state.open = chat.id;
  save();
  render(params.get("text") || "");
} else {
  render();
}
</script></body></html>
)HTML";

}  // namespace companion::test
