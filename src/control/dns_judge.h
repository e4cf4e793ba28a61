// Judging what DNS holds against the records the hints suggest: pure
// functions, the records found in and a verdict out, with no resolver in
// sight (the asking is DNSChecker's, dns_check.h), so every verdict is
// tested on tables. A question DNS did not answer is a verdict
// ("unchecked", with the reason), never an error.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error.h"
#include "control/dns_hints.h"

namespace postern::config {
class Config;
}

namespace postern::deliver {
struct MXRecord;
}

namespace postern::control {

enum class Verdict {
  Published,  // DNS has what we suggest
  Missing,    // DNS has nothing of the kind
  Different,  // DNS has something else (both shown), or too much of it
  Unchecked,  // no answer (time-out, server failure) or nothing to check
};
// "published", "missing", "different", "unchecked".
std::string_view VerdictName(Verdict v);

struct LiveRecord {
  DNSRecord Expected;
  control::Verdict Verdict = Verdict::Unchecked;
  std::vector<std::string> Live;  // what DNS answers now, as text
  std::string Error;              // the verdict's detail: why unchecked, what is amiss
};

// Two or more SPF records at one name: receivers give up on all of them.
inline constexpr std::string_view kTwoSPFRecords =
    "two SPF records: receivers treat this as an error";

// found: the TXT texts at the record's name; only those of the record's
// kind (SPF, DMARC, DKIM) count and are shown.
LiveRecord JudgeTXT(const DNSRecord& expected, const std::vector<std::string>& found);
// found: the name's MX records as "preference host."; published when one
// names host.
LiveRecord JudgeMX(const DNSRecord& expected, std::string_view host,
                   const std::vector<std::string>& found);
// addresses: the host's A and AAAA records. own: this server's public
// listen addresses, when known; addresses naming none of them are
// "different".
LiveRecord JudgeHost(const DNSRecord& expected, const std::vector<std::string>& addresses,
                     const std::vector<boost::asio::ip::address>& own);
// One of the host's addresses with its PTR names (nullopt and why when
// that question went unanswered).
struct ReverseEntry {
  std::string Address;
  std::optional<std::vector<std::string>> Names;
  std::string Why;
};
// Published when every address of the host points back to host.
LiveRecord JudgePTR(const DNSRecord& expected, std::string_view host,
                    const std::vector<ReverseEntry>& reverse);

// One question: a record type ("A", "AAAA", "MX", "TXT", "PTR") and a name
// (for PTR, the address).
using Question = std::pair<std::string, std::string>;
// Its answer as texts; a name that does not exist is an error wrapping
// deliver::ErrDomainNotFound, a name without such data an empty list.
using Answer = base::Result<std::vector<std::string>>;
using Answers = std::map<Question, Answer>;

// The literal addresses the SMTP listeners of cfg bind that are neither
// wildcard nor loopback: what the host's A and AAAA records should name
// (JudgeHost's own).
std::vector<boost::asio::ip::address> PublicListenAddresses(const config::Config& cfg);

// MX records as the answer texts JudgeMX reads: "preference host." each,
// sorted.
std::vector<std::string> MXTexts(const std::vector<deliver::MXRecord>& records);

// What the records need asked first (addresses, MX, TXT).
std::vector<Question> QuestionsFor(std::string_view host, const std::vector<DNSRecord>& records);
// The reverse questions for the host's addresses found in answers.
std::vector<Question> ReverseQuestions(std::string_view host, const Answers& answers);
// A verdict for each record, in order, from the answers to the questions
// above: each record's answers go to the judge of its kind.
std::vector<LiveRecord> JudgeRecords(std::string_view host, const std::vector<DNSRecord>& records,
                                     const Answers& answers,
                                     const std::vector<boost::asio::ip::address>& own);

}  // namespace postern::control
