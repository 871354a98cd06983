#include "support/io_error.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace upgrade {
namespace {

struct MessageCase {
  IoError error;
  const char* shown;
  const char* line;
};

// The program's failure lines as the sysop knows them: the file's name upper-cased without its
// directory, or the path exactly as given.
TEST(FailureMessage, NamesTheActionAndTheFile) {
  const MessageCase cases[] = {
      {{IoAction::kOpen, EACCES, "/bbs/data/users.dat"}, "", "UNABLE TO OPEN USERS.DAT"},
      {{IoAction::kCreate, ENOSPC, "data/newgroups.temp"}, "", "UNABLE TO CREATE NEWGROUPS.TEMP"},
      {{IoAction::kRead, EIO, "mbases.dat"}, "", "UNABLE TO READ MBASES.DAT"},
      {{IoAction::kWrite, 0, "/m/Msg1.newscn"}, "", "UNABLE TO WRITE MSG1.NEWSCN"},
      {{IoAction::kReplace, EXDEV, "/bbs/data/theme.dat"}, "", "UNABLE TO REPLACE THEME.DAT"},
      {{IoAction::kFlush, EIO, "farlon.tmp"}, "FARLON.DAT", "UNABLE TO FLUSH FARLON.DAT"},
      {{IoAction::kBackUp, EIO, "/bbs/m/mb0003.jlr"},
       "/bbs/m/mb0003.jlr",
       "UNABLE TO BACK UP /bbs/m/mb0003.jlr"},
  };
  for (const MessageCase& c : cases) {
    EXPECT_EQ(FailureMessage(c.error, c.shown), c.line) << c.error.path;
  }
}

TEST(FailureReason, GivesThePathAndTheSystemsWords) {
  EXPECT_EQ(Reason({IoAction::kOpen, ENOENT, "/bbs/data/theme.dat"}),
            "/bbs/data/theme.dat: No such file or directory");
  EXPECT_EQ(Reason({IoAction::kWrite, ENOSPC, "users.new"}), "users.new: No space left on device");
  // No errno: what fell short is said instead of "Success".
  EXPECT_EQ(Reason({IoAction::kWrite, 0, "users.new"}),
            "users.new: fewer bytes were written than asked");
  EXPECT_EQ(Reason({IoAction::kRead, 0, "a.dat"}), "a.dat: the file ends inside a record");
  // A file too large for its format and a write past the system's limit are told apart.
  EXPECT_EQ(Reason({IoAction::kOpen, kTooLargeFile, "users.dat"}),
            "users.dat: 2 GiB or more, past the 32-bit offsets of its format");
  EXPECT_EQ(Reason({IoAction::kWrite, EFBIG, "users.new"}), "users.new: File too large");
}

TEST(Missing, OnlyANameThatNamesNothing) {
  struct {
    int error;
    bool missing;
  } const cases[] = {{ENOENT, true}, {ENOTDIR, true}, {EACCES, false},
                     {EIO, false},   {EISDIR, false}, {0, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsMissingError(c.error), c.missing) << c.error;
    EXPECT_EQ(IoStatus(IoError{IoAction::kOpen, c.error, "x"}).missing(), c.missing) << c.error;
  }
  EXPECT_FALSE(IoStatus().missing());
  EXPECT_TRUE(IoStatus().ok());
}

}  // namespace
}  // namespace upgrade
