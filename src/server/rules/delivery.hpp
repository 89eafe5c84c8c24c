// Outgoing deliveries of rule actions: signed webhooks over HTTP(S) and plain-text e-mail over
// SMTP, both through libcurl, with the e-mail message built here (mailboxes, encoded header
// words, 7bit or quoted-printable bodies, Date).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/model/rule_action.hpp"
#include "server/config.hpp"

namespace tolvane_server::rules {

// ---- Webhooks ----

// The endpoint a webhook without a URL is sent to (the incident service's event intake).
inline constexpr const char* INCIDENT_ENDPOINT = "https://events.pagerduty.com/v2/enqueue";

struct Signature {
  std::string id;         // webhook-id
  std::string timestamp;  // webhook-timestamp
  std::string signature;  // webhook-signature: "v1," + base64(HMAC-SHA256(id.timestamp.body))
};
Signature sign_body(std::string_view secret, std::string_view body);
// The signature of given id and timestamp texts (what a receiver computes to check).
std::string signature_of(std::string_view secret, std::string_view id, std::string_view timestamp,
                         std::string_view body);

struct WebhookTiming {
  std::chrono::milliseconds attempt_limit{5000};
  std::chrono::milliseconds first_backoff{400};  // doubled before each further attempt
  const std::atomic<bool>* cancel = nullptr;      // once true, the delivery ends within a second
};

// The webhook branch of an action: detail {"attempts", "status"} or the failure text.
std::expected<tolvane_core::json::Value, std::string> deliver_webhook(const tolvane_core::RuleAction& action,
                                                                      const WebhookTiming& timing = {});

// ---- E-mail ----

// The connection mode of an e-mail configuration, from its `tls` text in any letter case.
enum class SmtpMode { StartTls, Tls, Plain };
// "starttls", "tls" or "plain" in any letter case (an empty text is plain); anything else is
// refused with a message naming the allowed values.
std::expected<SmtpMode, std::string> smtp_mode(std::string_view tls);

// A parsed mailbox: optional display name and the address.
struct Mailbox {
  std::string name;
  std::string address;
};
std::expected<Mailbox, std::string> parse_mailbox(std::string_view text);

// The whole message text (CRLF line ends) for the given time (microseconds).
std::expected<std::string, std::string> build_message(const Mailbox& from, const std::vector<Mailbox>& to,
                                                      std::string_view subject, std::string_view body,
                                                      std::int64_t now);
// RFC 5322 date text in UTC ("Tue, 15 Dec 2026 15:27:39 +0000").
std::string rfc5322_date(std::int64_t micros);

struct SmtpTiming {
  std::chrono::seconds step_limit{60};
  const std::atomic<bool>* cancel = nullptr;  // once true, the exchange ends within a second
};

// Builds and sends one e-mail. Blocking.
std::expected<void, std::string> send_email(const EmailConfig& config, const std::vector<std::string>& to,
                                            std::string_view subject, std::string_view body,
                                            const SmtpTiming& timing = {});

// A libcurl progress function that ends the transfer once the flag it is given (a
// `const std::atomic<bool>*`, or null) is true; set with `cancel_with`.
void cancel_with(void* curl, const std::atomic<bool>* cancel);

// Whether a host text names the loopback interface ("localhost", 127.0.0.0/8, ::1).
bool is_loopback_host(std::string_view host);

}  // namespace tolvane_server::rules
