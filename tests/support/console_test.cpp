// Long lines of a report broken to fit a width, at spaces, with their indent kept.
#include "support/console.h"

#include <gtest/gtest.h>

#include <string>

namespace upgrade {
namespace {

TEST(Wrapped, BreaksAtTheLastSpaceThatFitsAndIndentsTheRest) {
  struct Case {
    const char* what;
    std::string line;
    size_t columns;
    std::string wrapped;
  };
  const Case cases[] = {
      {"fits", "  abc def", 9, "  abc def\n"},
      {"empty", "", 10, "\n"},
      {"at a space", "  aaaa bbbb cccc dddd", 20, "  aaaa bbbb cccc\n      dddd\n"},
      {"several lines", "aaaa bbbb cccc dddd eeee ffff gggg", 12,
       "aaaa bbbb\n    cccc\n    dddd\n    eeee\n    ffff\n    gggg\n"},
      // A word longer than a line (a path) is never split: it stands whole on a longer line.
      {"long word", "/a/very/long/path/name", 10, "/a/very/long/path/name\n"},
      {"long word inside", "see /a/very/long/path/name here", 10,
       "see\n    /a/very/long/path/name\n    here\n"},
      {"long word first", "/a/very/long/path/name is here", 12,
       "/a/very/long/path/name\n    is here\n"},
      // The indent itself is never taken for the place to break.
      {"no break in the indent", "   abcdefghijk", 10, "   abcdefghijk\n"},
      {"no break in the indent, then a space", "   abcdefghijk lm", 10,
       "   abcdefghijk\n     lm\n"},
      // Columns count characters, and a character is never split; on a narrow width the
      // continued lines are indented at most half of it.
      {"UTF-8", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 \xc3\xa9\xc3\xa9", 5,
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n  \xc3\xa9\xc3\xa9\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Wrapped(c.line, c.columns), c.wrapped) << c.what;
  }
}

TEST(Wrapped, AppliesToEveryLineWhileTheWidthIsSet) {
  std::string out;
  Console console(&out, nullptr);
  {
    WrapLines width(console, 6);
    console.SayLine("ab cd ef");
  }
  console.SayLine("ab cd ef");
  EXPECT_EQ(out, "ab cd\n   ef\nab cd ef\n");
}

// What a line of either stream holds reaches the terminal with its control characters escaped,
// wrapped or not; a title and the usage keep their own line ends.
TEST(Lines, ControlCharactersOfEveryLineAreEscaped) {
  std::string out;
  std::string err;
  {
    Console console(&out, &err);
    console.SayLine("UNABLE TO OPEN \x1b[2J.JLR");
    console.Say("two\nlines\x1b\n");
    console.TellLine("/bbs/\n\x9b/x.jlr: not a regular file");
    WrapLines width(console, 10);
    console.SayLine("abcdef \x07g");
  }
  EXPECT_EQ(out, "UNABLE TO OPEN \\x1b[2J.JLR\ntwo\nlines\\x1b\nabcdef\n    \\x07g\n");
  EXPECT_EQ(err, "/bbs/\\x0a\\x9b/x.jlr: not a regular file\n");
}

}  // namespace
}  // namespace upgrade
