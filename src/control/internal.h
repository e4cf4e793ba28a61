// Helpers shared by the files of the control package and its tests: the
// document copy, the trial compile and the domain test of mailbox and alias
// changes. Pure or read-only; failures are error values.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace postern::control {

// A private copy through YAML text, sharing nothing with root.
base::Result<config::Root> cloneRoot(const config::Root& root);

// Compiles another copy of root the way start-up would (development block,
// validation, certificate manager built but never started, final check,
// environment extras); the result proves the document and is then thrown
// away: the running server and the IMAP passwd-file follow only the apply.
base::Result<config::Config> validateMutableRoot(const config::Root& root);

// The domain of an address with exactly one "@", trimmed and lower-cased;
// empty otherwise.
std::string domainOf(std::string_view address);

// ErrInvalidAddress when address has no usable domain, ErrUnknownDomain when
// the domain is not among root's domains.
base::Status domainKnown(const config::Root& root, const std::string& address);

// Longest domain name and address a change may bring in, in characters.
inline constexpr size_t kMaxDomainName = 253;
inline constexpr size_t kMaxAddress = 254;

// ErrInvalidName, with field named in the detail, when name holds a control
// character (C0, DEL, C1) or invalid UTF-8, or has more than maxChars
// characters; nothing else about it is judged here.
base::Status checkName(std::string_view field, std::string_view name, size_t maxChars);

// ErrInvalidName, with field named in the detail, unless name is a host
// name: dot-separated labels of 1 to 63 letters, digits and hyphens, none
// starting or ending with a hyphen, at most 253 octets in all (a final dot
// is allowed and not counted). A-labels (xn--...) pass; U-labels do not.
base::Status checkHostName(std::string_view field, std::string_view name);

}  // namespace postern::control
