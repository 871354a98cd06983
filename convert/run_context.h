// What a run hands every conversion beside the installation: the console its lines go to, the
// cryptography the password hashing draws on, and what the conversions leave for the driver and
// for each other: the reason the stage failed, the user file the user conversion built, the
// counts of the summary and the passwords hashed. The driver makes one for a run and hands it to
// each conversion's `run`; a test makes its own, with its own console and crypto.
//
// Usage:
//   Console console;
//   RunContext run(console, DefaultPasswordCrypto());
//   if (!conversion.run(inst, run)) TellProblem(Reason(*run.failure()));
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/console.h"
#include "support/io_error.h"

namespace upgrade {

class BuiltUserFile;  // convert/users/password.h

// The crypto primitives the password hashing calls. Both return 1 on success, 0 on a failure.
// DefaultPasswordCrypto (convert/users/password.h) gives the program's own.
struct PasswordCrypto {
  int (*random_bytes)(unsigned char* buf, int n);
  int (*derive)(const unsigned char* pass, int pass_len, const unsigned char* salt, int salt_len,
                int iterations, unsigned char* key, int key_len);
};

class RunContext {
 public:
  RunContext(Console& console, PasswordCrypto crypto) : console_(console), crypto_(crypto) {}
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  Console& console() const { return console_; }
  void Say(std::string_view text) const { console_.Say(text); }
  void SayLine(std::string_view text) const { console_.SayLine(text); }
  void TellProblem(std::string_view text) const { console_.TellProblem(text); }

  const PasswordCrypto& crypto() const { return crypto_; }

  // Prints the conversion's failure line and keeps `error` as the reason the stage failed: the
  // first one a stage meets is the one the driver tells the sysop.
  void Fail(const IoError& error, std::string_view line);
  // The same with the line that FailureMessage makes of the error ("UNABLE TO OPEN USERS.DAT").
  void Fail(const IoError& error) { Fail(error, FailureMessage(error)); }
  // Keeps the reason without a line (a failure whose line is printed elsewhere).
  void NoteFailure(const IoError& error);
  const std::optional<IoError>& failure() const { return failure_; }
  void ClearFailure() { failure_.reset(); }

  // users.new as the user conversion of this run wrote it (a keyed digest and a size, kept in
  // memory only), so that the password stage that follows in the same run need not derive its
  // passwords again; null when there is none.
  const std::shared_ptr<const BuiltUserFile>& built_users() const { return built_users_; }
  void KeepBuiltUsers(std::shared_ptr<const BuiltUserFile> built) {
    built_users_ = std::move(built);
  }
  // A stage put back leaves no file built in this run on disk.
  void ForgetBuiltUsers() { built_users_.reset(); }

  // What the run converted, for the summary at its end: for each kind of thing ("records of
  // users.dat", "lastread files") the count of the conversion that last converted it, in the
  // order first counted. A conversion counts once it has succeeded; the driver takes the counts
  // of a stage that was put back away again (RestoreCounts).
  using Counts = std::vector<std::pair<std::string, uint64_t>>;
  void Count(std::string_view what, uint64_t n);
  const Counts& counts() const { return counts_; }
  void RestoreCounts(Counts counts) { counts_ = std::move(counts); }

  // The password records derived in this run so far, whichever conversion derived them: the
  // driver counts a stage's hashing from it. Safe to add to from several threads at once.
  void CountHashed(uint64_t n) { hashed_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t hashed() const { return hashed_.load(std::memory_order_relaxed); }

 private:
  Console& console_;
  const PasswordCrypto crypto_;
  std::optional<IoError> failure_;
  std::shared_ptr<const BuiltUserFile> built_users_;
  Counts counts_;
  std::atomic<uint64_t> hashed_{0};
};

}  // namespace upgrade
