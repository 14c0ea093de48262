/*
 * Keeps the payments state of one folder: the Stripe key file, the stored payment links and the
 * paid invoices, each held in a private JSON file, plus in-memory poll status. Reads check that
 * the folder and key file are owned by the effective user and closed to others. Writes go through
 * a new temp file that is renamed over the target, followed by a folder sync. One service is held
 * process-wide; it is created lazily from the environment or the user's state root, or set once
 * per profile before first use. Key validation, key masking and UTC timestamp text are here as
 * well.
 */
#include "companion/payments/payment_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/json.h"
#include "common/private_dirs.h"
#include "common/shell_word.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "companion/core/profile.h"
#include "companion/payments/invoice_fields.h"
#include "companion/payments/service_seam.h"

namespace companion::payments {

namespace fs = std::filesystem;
using common::Error;
using nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

// Also used when the key path is a symbolic link, since opening it with O_NOFOLLOW then fails with
// ELOOP.
constexpr const char* kKeyNotPrivate = "Stripe key file must be private and owned";
constexpr const char* kBadStateDir = "Invalid payments state directory";
constexpr const char* kStateDirNotPrivate = "Payments state directory must be private and owned by this user";

/// A file or folder that other users could have changed or read is not ours to trust.
bool private_and_owned(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

/// The refusal of a state folder that is not private, with the command that makes it so.
Error not_private_folder(const fs::path& dir, const struct stat& st) {
  const std::string word = common::shell_word(dir.string());
  std::string fix;
  // Example: a folder owned by another uid with mode 0755 gets both parts, 'chown <uid> <dir> &&
  // chmod 700 <dir>'; a folder we own with mode 0750 gets only the chmod.
  if (st.st_uid != ::geteuid()) fix = fmt::format("chown {} {}", ::geteuid(), word);
  if ((st.st_mode & 077) != 0) fix += fmt::format("{}chmod 700 {}", fix.empty() ? "" : " && ", word);
  return Error(fmt::format("{} (to fix it: {})", kStateDirNotPrivate, fix));
}

// Indented by two spaces; non-ASCII text is written as is, and invalid UTF-8 is replaced with
// U+FFFD instead of making dump throw.
std::string pretty(const ordered& value) {
  return value.dump(2, ' ', false, ordered::error_handler_t::replace);
}

// An ordered_json object, so the file keeps this field order; the names match what link_from reads
// back.
ordered ordered_record(const StoredPaymentLink& link) {
  ordered out = ordered::object();
  out["url"] = link.url;
  out["provider"] = link.provider;
  out["id"] = link.id;
  out["invoiceNumber"] = link.invoice_number;
  out["amountPence"] = link.amount_pence;
  out["currency"] = link.currency;
  out["createdAt"] = link.created_at;
  return out;
}

// Optional ids are left out when absent rather than written as null, and optional_text reads both
// missing and null as none, so either form round-trips.
ordered ordered_record(const PaidInvoice& paid) {
  ordered out = ordered::object();
  out["invoiceNumber"] = paid.invoice_number;
  out["amount"] = paid.amount;
  out["currency"] = paid.currency;
  out["paidAt"] = paid.paid_at;
  if (paid.payment_link_id) out["paymentLinkId"] = *paid.payment_link_id;
  if (paid.session_id) out["sessionId"] = *paid.session_id;
  return out;
}

// Throws on a non-object and on a missing member, naming the member, so each record reader gets a
// precise message.
const json& field(const json& object, const char* name) {
  if (!object.is_object()) throw Error("invalid type: expected a JSON object");
  auto it = object.find(name);
  if (it == object.end()) throw Error(fmt::format("missing field `{}`", name));
  return *it;
}

std::string text_field(const json& object, const char* name) {
  const json& v = field(object, name);
  if (!v.is_string()) throw Error(fmt::format("invalid type for `{}`: expected a string", name));
  return v.get<std::string>();
}

// Same rule as the request fields: only a non-negative JSON integer passes, so 12.0 or -1 in the
// file is refused.
uint64_t count_field(const json& object, const char* name) {
  const std::optional<uint64_t> count = non_negative_integer(&field(object, name));
  if (!count) throw Error(fmt::format("invalid type for `{}`: expected an unsigned integer", name));
  return *count;
}

// Does not itself require an object; paid_from calls it only after text_field has already required
// one.
std::optional<std::string> optional_text(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw Error(fmt::format("invalid type for `{}`: expected a string", name));
  return it->get<std::string>();
}

// Every field is required; the first missing or mistyped one throws, and read_map puts the file
// path in front.
StoredPaymentLink link_from(const json& v) {
  StoredPaymentLink link;
  link.url = text_field(v, "url");
  link.provider = text_field(v, "provider");
  link.id = text_field(v, "id");
  link.invoice_number = text_field(v, "invoiceNumber");
  link.amount_pence = count_field(v, "amountPence");
  link.currency = text_field(v, "currency");
  link.created_at = text_field(v, "createdAt");
  return link;
}

PaidInvoice paid_from(const json& v) {
  PaidInvoice paid;
  paid.invoice_number = text_field(v, "invoiceNumber");
  paid.amount = count_field(v, "amount");
  paid.currency = text_field(v, "currency");
  paid.paid_at = text_field(v, "paidAt");
  paid.payment_link_id = optional_text(v, "paymentLinkId");
  paid.session_id = optional_text(v, "sessionId");
  return paid;
}

/// A state file's text as JSON. A damaged file is named in the message, the reader's own text
/// (with its position) is the cause.
json parse_state_file(const fs::path& path, std::string_view text) {
  // Checked before parsing, so a file with bad bytes is reported as such, with its path, instead
  // of as a parse error.
  if (!common::is_valid_utf8(text))
    throw Error(fmt::format("{}: stream did not contain valid UTF-8", path.string()));
  try {
    return common::parse_json(text);
  } catch (const Error& e) {
    throw Error(fmt::format("Could not read {}: the file is not valid JSON", path.string()), e);
  }
}

/// The file parsed as JSON, or none when its metadata cannot be read (it does not exist).
std::optional<json> read_json_if_present(const fs::path& path) {
  struct stat st {};
  // Any stat failure, not only a missing file, counts as absent and gives none; read_map then
  // returns an empty map.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return parse_state_file(path, common::read_file(path));
}

// The map is keyed by each top-level member name in the file, not by the record's own
// invoiceNumber. An error inside one record is rethrown with the path in front, keeping only the
// original message.
template <class Record>
std::map<std::string, Record> read_map(const fs::path& path, Record (*from)(const json&)) {
  std::map<std::string, Record> out;
  std::optional<json> doc = read_json_if_present(path);
  if (!doc) return out;
  if (!doc->is_object()) throw Error(fmt::format("{}: invalid type: expected a JSON object", path.string()));
  for (const auto& [name, value] : doc->items()) {
    try {
      out.emplace(name, from(value));
    } catch (const Error& e) {
      throw Error(fmt::format("{}: {}", path.string(), e.message()));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The process-wide service

struct Global {
  // Guards the service pointer; it is held only while the pointer is read or replaced, never
  // during service calls.
  std::mutex mutex;
  std::shared_ptr<PaymentService> service;
};

Global& global_slot() {
  static Global* slot = new Global;  // never destroyed: request tasks may use it until exit
  return *slot;
}

}  // namespace

// Dumped and parsed again to turn the ordered_json record into a plain json value; plain json
// keeps members sorted by name, so the file's field order is not kept.
json to_json(const PaidInvoice& paid) { return json::parse(ordered_record(paid).dump()); }

json to_json(const PaidInvoices& paid) {
  json out = json::array();
  // The array follows the map's ascending key order.
  for (const auto& [number, record] : paid) out.push_back(to_json(record));
  return out;
}
json to_json(const StoredPaymentLink& link) { return json::parse(ordered_record(link).dump()); }

// Uses saved_at in snake case, the name read_key expects.
std::string pretty_text(const StoredStripeKey& key) {
  ordered out = ordered::object();
  out["key"] = key.key;
  out["mode"] = key.mode;
  out["saved_at"] = key.saved_at;
  return pretty(out);
}

std::string pretty_text(const PaymentLinks& links) {
  ordered out = ordered::object();
  for (const auto& [number, link] : links) out[number] = ordered_record(link);
  return pretty(out);
}

std::string pretty_text(const PaidInvoices& paid) {
  ordered out = ordered::object();
  for (const auto& [number, record] : paid) out[number] = ordered_record(record);
  return pretty(out);
}

// Trailing slashes are stripped, so 'base//' becomes 'base' and the stored base never ends in a
// slash.
PaymentService::PaymentService(fs::path state_dir, std::string api_base,
                               common::HttpClientOptions client_options)
    : state_dir_(std::move(state_dir)), api_base_(std::move(api_base)), client_(client_options) {
  while (!api_base_.empty() && api_base_.back() == '/') api_base_.pop_back();
}

// Returned by value, so callers get a consistent snapshot without holding poll_mutex_.
PollMeta PaymentService::poll_meta() const {
  std::lock_guard lock(poll_mutex_);
  return poll_meta_;
}

// A success clears any earlier error, while a failure keeps the last success time, so status can
// show both.
void PaymentService::record_poll_success(std::string at) {
  std::lock_guard lock(poll_mutex_);
  poll_meta_.last_poll_at = std::move(at);
  poll_meta_.last_error.reset();
}

void PaymentService::record_poll_failure(std::string message) {
  std::lock_guard lock(poll_mutex_);
  poll_meta_.last_error = std::move(message);
}

void PaymentService::clear_poll_error() {
  std::lock_guard lock(poll_mutex_);
  poll_meta_.last_error.reset();
}

// Creates the folder if needed, then checks it with lstat, so a symbolic link in its place fails
// the directory test instead of being followed.
void PaymentService::ensure_state_dir() const {
  common::create_private_directories(state_dir_);
  struct stat st {};
  if (::lstat(state_dir_.c_str(), &st) != 0) throw Error::system(errno, state_dir_);
  if (!S_ISDIR(st.st_mode)) throw Error(kBadStateDir);
  if (!private_and_owned(st)) throw not_private_folder(state_dir_, st);
}

std::optional<StoredStripeKey> PaymentService::read_key() const {
  const fs::path path = key_path();
  struct stat st {};
  // Any stat failure means not connected; the folder checks run only when a key file seems to
  // exist.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  ensure_state_dir();
  // Opened without following a link and without blocking on a pipe; the checks then apply to
  // exactly the file that is read.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) throw Error(kKeyNotPrivate);
    throw Error::system(errno, path);
  }
  if (::fstat(fd.get(), &st) != 0) throw Error::system(errno, path);
  // Only a regular file owned by the effective user with no group or other permission bits passes;
  // for example, 0600 passes and 0640 does not.
  if (!S_ISREG(st.st_mode) || !private_and_owned(st)) throw Error(kKeyNotPrivate);
  // No size limit is placed on the read.
  std::optional<std::string> text = common::read_all(fd.get(), SIZE_MAX);
  if (!text) throw Error::system(errno, path);
  const json doc = parse_state_file(path, *text);
  // Field errors are rethrown with the file path in front.
  try {
    return StoredStripeKey{text_field(doc, "key"), text_field(doc, "mode"), text_field(doc, "saved_at")};
  } catch (const Error& e) {
    throw Error(fmt::format("{}: {}", path.string(), e.message()));
  }
}

PaymentLinks PaymentService::read_links() const {
  return read_map<StoredPaymentLink>(links_path(), &link_from);
}

PaidInvoices PaymentService::read_paid() const { return read_map<PaidInvoice>(paid_path(), &paid_from); }

void PaymentService::write_private_json(const fs::path& target, std::string_view text) const {
  // The folder is checked before every write, so a folder that became readable by others after
  // start is refused rather than written into.
  ensure_state_dir();
  std::string name = target.filename().string();
  if (name.empty() || !common::is_valid_utf8(name)) name = "tmp";
  // Example: target links.json gives a hidden temp file '.links.json.<uuid>.tmp' in the same
  // folder, which keeps the rename on one file system; the uuid keeps names from different writes
  // apart.
  const fs::path temp = state_dir_ / ("." + name + "." + common::uuid_v4() + ".tmp");
  // Created new (never through an existing name or link) as 0600; removed again if anything
  // below fails, so the target keeps its old content and nothing is left behind.
  common::StagedFile staged(temp, text, 0600);
  staged.rename_to(target);
  // Syncing the folder makes the rename itself durable, not only the file content.
  common::sync_directory(state_dir_);
}

json PaymentService::status() const {
  // A damaged or unsafe key file makes status throw, while a damaged paid file only shows as a
  // paid_count of 0.
  std::optional<StoredStripeKey> key = read_key();
  size_t paid_count = 0;
  try {
    paid_count = read_paid().size();
  } catch (const Error&) {
  }
  const PollMeta meta = poll_meta();
  json reply = json::object();
  reply["ok"] = true;
  reply["connected"] = key.has_value();
  reply["mode"] = key ? json(key->mode) : json(nullptr);
  // The key is never returned in full; key_hint holds only mask_key's prefix and last four
  // characters.
  reply["key_hint"] = key ? json(mask_key(key->key)) : json(nullptr);
  reply["poll_interval_secs"] = kPollIntervalSecs;
  reply["last_poll_at"] = meta.last_poll_at ? json(*meta.last_poll_at) : json(nullptr);
  reply["last_error"] = meta.last_error ? json(*meta.last_error) : json(nullptr);
  reply["paid_count"] = paid_count;
  return reply;
}

// Checks run from cheapest to dearest: the body shape, the local format, then verify_stripe_key.
// The file is written only when all of them pass, so a rejected key leaves any saved key as it
// was.
json PaymentService::save_key(const json& body) {
  std::lock_guard lock(file_lock_);
  const json* key = body.is_object() && body.contains("key") ? &body["key"] : nullptr;
  if (key == nullptr || !key->is_string()) throw Error("Stripe restricted key is required");
  const std::string trimmed(common::trim_white_space(key->get_ref<const std::string&>()));
  std::string mode = validate_stripe_key(trimmed);
  verify_stripe_key(trimmed);
  write_key(StoredStripeKey{trimmed, std::move(mode), now_iso()});
  // Cleared so status does not show an error from before the new key was saved.
  clear_poll_error();
  // status takes no file_lock_, so calling it here while the lock is held does not block on it.
  return status();
}

json PaymentService::disconnect() {
  {
    std::lock_guard lock(file_lock_);
    const fs::path path = key_path();
    struct stat st {};
    // lstat rather than stat, so a dangling symbolic link at the key path is still removed, and
    // unlink removes the link itself rather than its target; a missing key file is not an error.
    if (::lstat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0) throw Error::system(errno, path);
  }
  // Runs after the lock is released, since only poll_mutex_ is needed.
  clear_poll_error();
  return status();
}

// ---------------------------------------------------------------------------------------------

namespace {

std::shared_ptr<PaymentService> make_unbound() {
  // The environment variable, when set, takes precedence over the discovered state root, and its
  // path is used as given.
  if (const char* dir = std::getenv("QUARN_PAYMENTS_STATE_DIR"))
    return std::make_shared<PaymentService>(fs::path(dir));
  try {
    return std::make_shared<PaymentService>(Roots::discover().state / "payments");
  } catch (const Error& e) {
    throw Error("Payments need a private folder in the user's home directory", e);
  }
}

}  // namespace

// Created on the first call under the slot mutex, so concurrent first callers share one service;
// every caller gets the same shared_ptr until the slot is replaced.
std::shared_ptr<PaymentService> global() {
  Global& g = global_slot();
  std::lock_guard lock(g.mutex);
  if (!g.service) g.service = make_unbound();
  return g.service;
}

void initialize_profile(const fs::path& state_root, std::string_view profile_id) {
  // Exactly 32 hex digits in either case, checked before the id is joined into a path, so it
  // cannot add folders or '..'; a 31-character id or one containing 'g' is refused.
  bool valid = profile_id.size() == 32;
  for (char c : profile_id)
    valid = valid && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  if (!valid) throw Error("Invalid payment profile");
  auto service =
      std::make_shared<PaymentService>(state_root / "profiles" / std::string(profile_id) / "payments");
  Global& g = global_slot();
  std::lock_guard lock(g.mutex);
  // Must run before any global() call, which would already have filled the slot with the default
  // service; a second initialization is refused too.
  if (g.service) throw Error("Payments already initialized");
  g.service = std::move(service);
}

}  // namespace companion::payments

namespace companion::test {

void reset_payment_service() {
  auto& g = payments::global_slot();
  std::lock_guard lock(g.mutex);
  // Services already handed out stay alive in their holders; only later global() calls see the
  // change, and the next one creates a default service.
  g.service.reset();
}

void install_payment_service(std::shared_ptr<payments::PaymentService> service) {
  auto& g = payments::global_slot();
  std::lock_guard lock(g.mutex);
  g.service = std::move(service);
}

}  // namespace companion::test

// ---------------------------------------------------------------------------------------------
// Keys and times

namespace companion::payments {

namespace {

constexpr std::string_view kRestrictedLive = "rk_live_";
constexpr std::string_view kRestrictedTest = "rk_test_";
constexpr std::string_view kSecretLive = "sk_live_";
constexpr std::string_view kSecretTest = "sk_test_";
constexpr std::string_view kPublishable = "pk_";

/// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Traced for z = 0: era 4, doe 135080, yoe 369, doy 306 and mp 10, so d = 1, m = 1 and y = 369 +
  // 1600 + 1 = 1970, giving 1970-01-01.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

/// Seconds of 0000-01-01T00:00:00Z and of 10000-01-01T00:00:00Z since the Unix epoch.
constexpr int64_t kFirstSecond = -62167219200;
constexpr int64_t kPastLastSecond = 253402300800;

std::optional<std::string> format_utc(int64_t seconds, uint32_t nanos) {
  // The range keeps the year at four digits, so {:04} never widens or prints a sign.
  if (seconds < kFirstSecond || seconds >= kPastLastSecond) return std::nullopt;
  // Floor division, so negative times fall in the previous day: seconds = -1 gives days = -1 and
  // in_day = 86399, which is 1969-12-31T23:59:59.
  const int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const int64_t in_day = seconds - days * 86400;
  int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, in_day / 3600,
                                in_day / 60 % 60, in_day % 60);
  // The fraction uses the fewest of 3, 6 or 9 digits that is exact: 500000000 ns gives .500,
  // 1500000 ns gives .001500, 123456789 ns gives .123456789, and zero adds nothing.
  if (nanos % 1000000 == 0 && nanos != 0) {
    out += fmt::format(".{:03}", nanos / 1000000);
  } else if (nanos % 1000 == 0 && nanos != 0) {
    out += fmt::format(".{:06}", nanos / 1000);
  } else if (nanos != 0) {
    out += fmt::format(".{:09}", nanos);
  }
  // The zone is always written as +00:00, never as Z.
  return out + "+00:00";
}

}  // namespace

std::string validate_stripe_key(std::string_view key) {
  constexpr const char* kFormat = "Invalid Stripe key format";
  // The checks run in this order so each key gets the most specific message. Empty comes first,
  // then white space, found by decoding, so non-ASCII white space counts. The publishable prefix
  // is checked before the length, so a short 'pk_x' is still named as publishable.
  if (key.empty()) throw Error("Stripe key cannot be empty");
  for (char32_t c : common::utf8_decode(key)) {
    if (common::is_white_space(c)) throw Error("Stripe key must not contain spaces or newlines");
  }
  if (key.size() < 3) throw Error(kFormat);
  if (key.starts_with(kPublishable))
    throw Error(
        fmt::format("That is a publishable key ({}...). Paste a restricted secret key ({}... or {}...).",
                    kPublishable, kRestrictedLive, kRestrictedTest));
  if (key.size() < 16 || key.size() > 256) throw Error(kFormat);
  for (unsigned char c : key) {
    // Only ASCII letters, digits and underscore pass; the c < 0x80 test excludes high bytes that a
    // locale's isalnum might accept.
    if (!(std::isalnum(c) && c < 0x80) && c != '_') throw Error(kFormat);
  }
  // Only restricted keys return a mode; sk_live_ gets its own message, and every other prefix,
  // sk_test_ included, gets the generic one.
  if (key.starts_with(kRestrictedLive)) return "live";
  if (key.starts_with(kRestrictedTest)) return "test";
  if (key.starts_with(kSecretLive))
    throw Error(fmt::format("Please use a restricted key ({}...) instead of your full live secret key.",
                            kRestrictedLive));
  throw Error(
      fmt::format("Invalid Stripe key format. Expected {}... or {}...", kRestrictedLive, kRestrictedTest));
}

// Example: 'rk_test_abcd1234wxyz' gives 'rk_test_...wxyz'. The tail is the last four code points,
// not bytes, so a multibyte character is not split. A key of four or fewer characters is shown
// whole after '...', and an unknown prefix is shown as nothing.
std::string mask_key(std::string_view key) {
  std::string_view prefix;
  for (std::string_view known : {kRestrictedLive, kRestrictedTest, kSecretTest}) {
    if (key.starts_with(known)) prefix = known;
  }
  const std::u32string chars = common::utf8_decode(key);
  std::string tail;
  for (size_t i = chars.size() > 4 ? chars.size() - 4 : 0; i < chars.size(); ++i)
    common::utf8_append(tail, chars[i]);
  return std::string(prefix) + "..." + tail;
}

std::optional<std::string> rfc3339(std::chrono::system_clock::time_point at) {
  const auto since = at.time_since_epoch();
  // floor rather than a plain cast, so for times before 1970 the nanosecond part stays in 0 to
  // 999999999 and fits uint32_t.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return format_utc(seconds.count(), static_cast<uint32_t>(nanos.count()));
}

std::optional<std::string> rfc3339_seconds(int64_t unix_seconds) { return format_utc(unix_seconds, 0); }

std::string now_iso() {
  // The clock of a running computer lies well inside the years this text can show.
  return rfc3339(std::chrono::system_clock::now()).value_or("1970-01-01T00:00:00+00:00");
}

}  // namespace companion::payments
