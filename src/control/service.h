// The control service: the only component that changes the configuration
// file while the server runs. A change is made on a private copy, proven by
// a trial compile, written durably and only then swapped into the shared
// Loaded record; routing follows only on ApplyRuntime. Errors are values;
// fixed conditions are the sentinels below, recognised with Error::Is.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/time.h"
#include "config/loaded.h"
#include "config/mailbox.h"

namespace postern::base {
class BlockingPool;
class Context;
class Logger;
}  // namespace postern::base

namespace postern::engine {
class Manager;
}

namespace postern::queue {
class Repository;
}

namespace postern::control {

namespace testing {
struct ServiceProbe;
}

// Sentinels. Detailed forms read "<sentinel>: <detail>" and keep the
// sentinel attached.
extern const base::Error ErrDuplicateDomain;       // "duplicate domain"
extern const base::Error ErrDuplicateMailbox;      // "duplicate mailbox address"
extern const base::Error ErrDuplicateAlias;        // "duplicate alias address"
extern const base::Error ErrUnknownDomain;         // "domain is not listed under domains"
extern const base::Error ErrDomainNotFound;        // "domain not found"
extern const base::Error ErrMailboxNotFound;       // "mailbox not found"
extern const base::Error ErrAliasNotFound;         // "alias not found"
extern const base::Error ErrInvalidAddress;        // "invalid email address"
extern const base::Error ErrEmptyDomainName;       // "domain name is required"
extern const base::Error ErrMailboxNoDelivery;     // "mailbox needs local_inbox and/or forward_to"
extern const base::Error ErrAliasMailboxConflict;  // "address is both mailbox and alias"
extern const base::Error ErrAliasNoDestinations;   // "alias requires at least one destination"
extern const base::Error ErrNoConfigPath;          // "no config file path: start server with ..."
extern const base::Error ErrNoRuntime;             // "control: no runtime manager bound"
// A change valid on the document it was sent against that another change,
// made while it waited its turn, has made invalid: "<sentinel>: <the
// validation's text>". Nothing was saved; the caller may look and retry.
extern const base::Error ErrConcurrentChange;      // "conflicts with a concurrent change"
// Refused removals of something still in use (InUse::Refuse only).
extern const base::Error ErrDomainInUse;           // "domain still has mailboxes or aliases"
extern const base::Error ErrMailboxInUse;          // "mailbox is still an alias destination"

// What a removal does when other entries still need what it removes.
enum class InUse {
  // Remove it; the trial compile refuses what would be left dangling, with
  // the validation's text (the console's behaviour).
  LeaveToCompile,
  // Refuse at once with ErrDomainInUse or ErrMailboxInUse, naming the
  // entries that still need it.
  Refuse,
};
// A name no mail system could use: control characters, invalid UTF-8, too
// long (a domain over 253 characters, an address over 254), or a new domain
// (or a new address's domain) that is not a host name. The detail names the
// field: "invalid name: domain name contains a control character".
extern const base::Error ErrInvalidName;           // "invalid name"

// DKIM key refusals.
extern const base::Error ErrInvalidSelector;       // "invalid DKIM selector"
extern const base::Error ErrDuplicateSelector;     // "duplicate DKIM selector"
extern const base::Error ErrSelectorNotFound;      // "DKIM selector not found"
extern const base::Error ErrUnknownAlgorithm;      // "unknown DKIM algorithm"
extern const base::Error ErrUnusableDomainName;    // "domain name cannot name a key file"
extern const base::Error ErrKeyNotPending;         // "DKIM key is not pending"
// An activation refused because DNS does not show the key's record (yet);
// the detail says what DNS answered.
extern const base::Error ErrKeyNotPublished;       // "DKIM key record not published"

// A DKIM key just made: where it lies and what to publish. The private
// half stays in its file and is never returned.
struct DKIMKeyMade {
  std::string Domain;      // lower-cased
  std::string Selector;
  std::string Algorithm;   // "rsa" or "ed25519"
  std::string KeyFile;
  std::string RecordName;  // "<selector>._domainkey.<domain>"
  std::string Record;      // "v=DKIM1; k=...; p=..."
  bool Pending = false;    // waits for ActivateDKIMKey; a key of its kind signs meanwhile
};

struct Status {
  std::string ConfigPath;
  int64_t DomainCount = 0;
  int64_t MailboxCount = 0;
  int64_t AliasCount = 0;
  base::Time LastPersisted;  // the zero time until this instance first saves
};

// What ApplyRuntime reloads: the engine, seen through its one operation.
class ReloadApplier {
 public:
  virtual ~ReloadApplier() = default;
  // Blocking; runs on the blocking pool.
  virtual base::Status Reload(base::Context& ctx) = 0;
};

// Several instances may exist over one Loaded record: the JSON API and the
// admin console each create their own with New over the same shared
// pointer, and need no further wiring to cooperate. Every mutation of every
// instance, and the engine's reload, holds the record's one edit lock
// (config::Loaded::LockEdits) for the whole change, so no accepted change
// is lost and nobody sees a half-made document. Readers (Status,
// StatusWithView, ExportYAML, Loaded()->Current()) work on immutable
// snapshots.
//
// Blocking: every mutation, Status and ExportYAML touch files, compile, or
// wait for a change in progress; call them from the blocking pool
// (base::RunBlocking). ApplyRuntime goes to the pool by itself.
class Service {
 public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::shared_ptr<config::Loaded>& Loaded() const { return loaded_; }
  base::Logger* Logger() const { return log_; }
  const queue::Repository* Queue() const { return queue_; }

  // Stores the engine that ApplyRuntime reloads; a later call replaces it.
  void BindEngine(std::shared_ptr<ReloadApplier> eng);
  void BindEngine(std::shared_ptr<engine::Manager> eng);

  // Makes the bound engine reload the file, on the blocking pool, then
  // rewrites the IMAP passwd-file of the new configuration, if any. Fails
  // with ErrNoRuntime when none is bound, else with the engine's error.
  boost::asio::awaitable<base::Status> ApplyRuntime(base::Context& ctx);

  control::Status Status() const;
  // The status and the document and compiled record it was counted from,
  // all of one instant, for replies that show more than the counts.
  struct StatusView {
    control::Status Status;
    config::Loaded::View View;
  };
  StatusView StatusWithView() const;
  // The shared document as YAML with four-space indentation.
  base::Result<std::string> ExportYAML() const;

  base::Status AddDomain(std::string_view name, bool localDelivery);
  base::Status UpdateDomain(std::string_view name, bool localDelivery);
  base::Status DeleteDomain(std::string_view name, InUse inUse = InUse::LeaveToCompile);
  base::Status AddMailbox(const config::MailboxYAML& mailbox);
  // An empty mailbox.PasswordHash keeps the stored one; its sending switch
  // and its own limits are always kept (SetMailboxSending changes the switch).
  base::Status UpdateMailbox(std::string_view currentAddress, const config::MailboxYAML& mailbox);
  // Sets the mailbox's bcrypt hash (already made: hashing is the caller's,
  // on the blocking pool); an empty hash removes the password.
  base::Status SetMailboxPassword(std::string_view address, std::string_view hash);
  // Stops (suspended) or lets again (not) the mailbox's submissions; its
  // mail and its password stay as they are.
  base::Status SetMailboxSending(std::string_view address, bool suspended);
  base::Status DeleteMailbox(std::string_view address, InUse inUse = InUse::LeaveToCompile);
  base::Status AddAlias(const config::AliasYAML& alias);
  // Replaces the destinations of an existing alias; its address stays as
  // stored. ErrAliasNotFound when there is none, ErrAliasNoDestinations
  // for an empty list; the destinations are judged by the trial compile.
  base::Status UpdateAlias(std::string_view address, const std::vector<std::string>& destinations);
  base::Status DeleteAlias(std::string_view address);

  // Makes a DKIM key for a listed domain: written durably as
  // <data>/dkim/<domain>/<selector>.key (mode 0600, directories 0700) and
  // added to the domain's dkim entries. When a key of the same algorithm
  // signs there, the new one is pending: the old one signs on (mail must
  // not fail DKIM while the new record is not yet in DNS) until
  // ActivateDKIMKey. Otherwise it signs from the next apply. selector
  // empty: "<yyyymm>" of now, with "-2", "-3", ... when taken; algorithm
  // empty: "rsa". Generating an RSA key takes a moment, outside the edit
  // lock.
  base::Result<DKIMKeyMade> MakeDKIMKey(std::string_view domain, std::string_view selector,
                                        std::string_view algorithm);
  // Makes a pending key sign and retires the keys of its algorithm that
  // signed until now (their records stay on the DNS page until removed);
  // takes effect at the next apply. ErrKeyNotPending for any other key.
  // Does not look at DNS: ActivateDKIMKeyChecked does, first.
  base::Status ActivateDKIMKey(std::string_view domain, std::string_view selector);
  // Removes a key entry (retired, pending or not); its file goes too when
  // it is one this service made (under <data>/dkim/), else it stays for
  // the operator.
  base::Status RemoveDKIMKey(std::string_view domain, std::string_view selector);

 private:
  friend struct testing::ServiceProbe;
  friend std::shared_ptr<Service> New(std::shared_ptr<config::Loaded> loaded,
                                      const queue::Repository* queue, base::Logger* log,
                                      base::BlockingPool& pool);
  Service() = default;

  using Change = std::function<base::Status(config::Root&)>;
  // The frame of every mutation: lock, path check, copy, change, trial
  // compile, persist. A change refused by the trial compile is tried once
  // more on the document as it stood when the call came in, when that has
  // changed since (ErrConcurrentChange if it passes there): only for a
  // replayable change, one whose function touches nothing but the document.
  base::Status mutate(const Change& change, bool replayable = true);
  static bool compilesOn(const config::Root& document, const Change& change);
  base::Status ensureLoaded() const;
  // Durable save, swap into the shared record, timestamp. Caller holds mu_
  // exclusively and the record's edit lock, and has compiled copy.
  base::Status persistTrial(config::Root copy);
  base::Time clockNow() const;

  std::shared_ptr<config::Loaded> loaded_;
  const queue::Repository* queue_ = nullptr;
  base::Logger* log_ = nullptr;
  base::BlockingPool* pool_ = nullptr;
  std::shared_ptr<ReloadApplier> eng_;
  // This instance's operations, eng_ and lastPersisted_.
  mutable std::shared_mutex mu_;
  base::Time lastPersisted_;
  std::function<base::Time()> clock_;
  // Tests only: runs in every mutation right after the document was taken
  // as found, before any lock, so a test can land another change there.
  std::function<void()> afterArrival_;
};

// A service over the shared record with a UTC clock and no engine bound.
// queue and log are kept for the front ends (log null: the process default
// logger); pool runs ApplyRuntime's reload and must outlive the service.
std::shared_ptr<Service> New(std::shared_ptr<config::Loaded> loaded,
                             const queue::Repository* queue, base::Logger* log,
                             base::BlockingPool& pool);

}  // namespace postern::control
