#include "model_rule.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using rimeload::board_model_name;
using rimeload::model_matches;

TEST(ModelMatches, NeedsEqualNamesShorterThanTwentyEight) {
    EXPECT_TRUE(model_matches("QM4471Rset", "QM4471Rset"));
    EXPECT_TRUE(model_matches("", ""));
    EXPECT_TRUE(model_matches(std::string(27, 'A'), std::string(27, 'A')));
    EXPECT_FALSE(model_matches(std::string(28, 'A'), std::string(28, 'A')));
    EXPECT_FALSE(model_matches(std::string(36, 'A'), std::string(36, 'A')));
    EXPECT_FALSE(model_matches("QM4471", "QM4471Rset"));  // a prefix is not enough
    EXPECT_FALSE(model_matches("QM4471Rset", "QM4471"));
    EXPECT_FALSE(model_matches("qm4471", "QM4471"));
    EXPECT_FALSE(model_matches("", "QM4471"));
}

TEST(BoardModelName, CutsAtLineEndAndSkipsLeadingBlanks) {
    EXPECT_EQ(board_model_name("QM4471\n"), "QM4471");
    EXPECT_EQ(board_model_name(" \t QM4471\r\n"), "QM4471");
    EXPECT_EQ(board_model_name("QM 4471 \rjunk"), "QM 4471 ");
    EXPECT_EQ(board_model_name("QM4471"), "QM4471");
    EXPECT_EQ(board_model_name(""), "");
    EXPECT_EQ(board_model_name(" \t\r\n"), "");
    EXPECT_EQ(board_model_name("\nQM4471"), "");
}

// What "grep '^NEW_NAME=' | awk -F '=' '{print $2}'" printed.
TEST(BoardNewNames, TheSecondFieldOfEachNewNameLine) {
    const struct {
        const char *board_info, *names;
    } cases[] = {
        {"BOARD=ap\nNEW_NAME=QM4471R-EU\nSERIAL=1\n", "QM4471R-EU\n"},
        {"NEW_NAME=a=b\n", "a\n"},                           // up to the next '='
        {"NEW_NAME=\n", "\n"},                               // an empty value is a line
        {"NEW_NAME= QM\r\nX=1", " QM\r\n"},                  // blanks and CR kept
        {"NEW_NAME=one\nNEW_NAME=two", "one\ntwo\n"},        // every line, the last unended
        {" NEW_NAME=x\nOLD_NEW_NAME=y\nNEW_NAMEx=z\n", ""},  // only lines that start so
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rimeload::board_new_names(c.board_info), c.names) << c.board_info;
}

}  // namespace
