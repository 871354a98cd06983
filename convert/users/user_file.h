// The one pass over the user file that both user conversions make: users.dat is read in file
// order, each record is transformed, and the results go to users.new beside it.
#pragma once

#include "convert/installation.h"
#include "support/parallel_records.h"

namespace upgrade {

constexpr const char* kUsersFile = "users.dat";
constexpr const char* kUsersNewFile = "users.new";
// The title of both user conversions.
constexpr const char* kUserTitle = "Updating User records to 1.12 : ";

// Prints the title, converts every whole record of users.dat into users.new with `transform`, in
// batches of PasswordBatch() records (its nonzero results are PasswordResult values), flushes
// users.new to disk and prints the result word. False, with no users.new left behind, on any
// failure. users.dat is never changed.
bool RewriteUserFile(const Installation& inst, const BatchTransform& transform, unsigned threads);

// One thread per core.
unsigned AllCores();

}  // namespace upgrade
