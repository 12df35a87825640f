/*
 * Table-driven tests of the JSON tokenizer: each document is parsed into a token array of the
 * row's capacity, and the return value, each token's kind (as a letter) and the child counts of
 * the first tokens are compared with the row. The other tests check the ranges of tokens and key
 * comparison, resuming after a partial text, and where the parser stops when it runs out of
 * tokens.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frameworklib/json/zrf_json.h"

namespace {

// One row of the table: the text, the capacity of the token array, what json_parse must return (a
// token count or a negative error code), the expected kind letters in token order, and the
// expected child counts.
struct Doc {
    const char* name;
    std::string text;
    unsigned tokens;    // size of the token array
    int result;         // json_parse's answer
    std::string kinds;  // kind of each token: o a s p
    // Only as many sizes as are listed get checked, so the deep row gives 59 ones and leaves the
    // innermost array's zero unchecked.
    std::vector<int> sizes;
};

// Letters let a whole token sequence be compared in one assertion; any other kind becomes '?',
// which no expected string holds.
char KindLetter(int kind) {
    switch (kind) {
        case JSON_OBJECT:
            return 'o';
        case JSON_ARRAY:
            return 'a';
        case JSON_STRING:
            return 's';
        case JSON_PRIMITIVE:
            return 'p';
    }
    return '?';
}

TEST(JsonTokenizer, TableOfDocuments) {
    // Sixty nested arrays take exactly 60 tokens, and every array but the innermost has one child;
    // with a capacity of 59 the last opening bracket finds no token.
    const std::string deep = std::string(60, '[') + std::string(60, ']');
    // Keys are strings with one child, their value: in the first row the object has 2 pairs,
    // giving "ospsp" and sizes 2,1,0,1,0. The zero-byte row passes 5 bytes but gets 2 tokens,
    // because parsing stops at the NUL.
    const Doc docs[] = {
        {"feed object", R"({"log_id":3,"log_enable":true})", 16, 5, "ospsp", {2, 1, 0, 1, 0}},
        {"array whole text", R"([1, "two", {}])", 16, 4, "apso", {3, 0, 0, 0}},
        {"nested", R"({"a":{"b":[1,2]},"c":null})", 16, 9, "ososappsp", {2, 1, 1, 1, 2, 0, 0, 1, 0}},
        {"bare words", "true 12.5 abc", 16, 3, "ppp", {0, 0, 0}},
        {"string escapes", R"(["a\"b\\c\/\b\f\n\r\t\u00e9"])", 16, 2, "as", {1, 0}},
        {"unclosed object", R"({"a":1)", 16, JSON_ERROR_PART, "", {}},
        {"unclosed string", R"({"a":"xy)", 16, JSON_ERROR_PART, "", {}},
        {"bracket mismatch", R"({"a":1])", 16, JSON_ERROR_INVAL, "", {}},
        {"stray close", "]", 16, JSON_ERROR_INVAL, "", {}},
        {"bad escape", R"(["a\x"])", 16, JSON_ERROR_INVAL, "", {}},
        {"bad unicode escape", R"(["\u12G4"])", 16, JSON_ERROR_INVAL, "", {}},
        {"short unicode escapes", R"({"\u12":"\u","k":"\uAb"})", 16, 5, "ossss", {2, 1, 0, 1, 0}},
        {"short unicode escape at the text's end", R"(["\u1)", 16, JSON_ERROR_PART, "", {}},
        {"high byte in bare word",
         "ab\x80"
         "c",
         16,
         JSON_ERROR_INVAL,
         "",
         {}},
        {"control byte in bare word", "ab\x01", 16, JSON_ERROR_INVAL, "", {}},
        {"too few tokens", R"({"a":1})", 2, JSON_ERROR_NOMEM, "", {}},
        {"zero byte ends text", std::string("[1]\0[", 5), 16, 2, "ap", {1, 0}},
        {"deeply nested", deep, 60, 60, std::string(60, 'a'), std::vector<int>(59, 1)},
        {"deeper than the array", deep, 59, JSON_ERROR_NOMEM, "", {}},
        {"top-level string", R"("alone")", 4, 1, "s", {0}},
    };
    for (const Doc& d : docs) {
        SCOPED_TRACE(d.name);
        // Each document gets a new parser, because a parser keeps its position between calls.
        std::vector<json_token> tokens(d.tokens);
        json_parser p;
        json_parser_init(&p);
        const int r = json_parse(&p, d.text.data(), d.text.size(), tokens.data(), d.tokens);
        ASSERT_EQ(r, d.result);
        // When an error code comes back, the token contents are not checked.
        if (r < 0) continue;
        std::string kinds;
        for (int i = 0; i < r; ++i) kinds += KindLetter(tokens[i].kind);
        EXPECT_EQ(kinds, d.kinds);
        for (size_t i = 0; i < d.sizes.size(); ++i) EXPECT_EQ(tokens[i].size, d.sizes[i]) << "token " << i;
        // Counting without an array finds as many tokens.
        json_parser counter;
        json_parser_init(&counter);
        // With a null array and zero capacity, json_parse only counts, and it must reach the same
        // count.
        EXPECT_EQ(json_parse(&counter, d.text.data(), d.text.size(), nullptr, 0), r);
    }
}

TEST(JsonTokenizer, RangesAndKeyComparison) {
    const std::string text = R"({"log_id": "12", "log_enable" : TRUE})";
    json_token t[8];
    json_parser p;
    json_parser_init(&p);
    ASSERT_EQ(json_parse(&p, text.data(), text.size(), t, 8), 5);
    EXPECT_EQ(t[0].start, 0);
    EXPECT_EQ(t[0].end, static_cast<int>(text.size()));
    // String ranges exclude the quotes; the uppercase TRUE is still taken as a primitive.
    EXPECT_EQ(text.substr(t[2].start, t[2].end - t[2].start), "12");
    EXPECT_EQ(text.substr(t[4].start, t[4].end - t[4].start), "TRUE");
    // json_token_equals gives 0 only when a string token's whole text matches, and -1 otherwise.
    EXPECT_EQ(json_token_equals(text.data(), &t[1], "log_id"), 0);
    EXPECT_EQ(json_token_equals(text.data(), &t[1], "log_i"), -1);    // same prefix, shorter
    EXPECT_EQ(json_token_equals(text.data(), &t[1], "log_idx"), -1);  // longer
    EXPECT_EQ(json_token_equals(text.data(), &t[4], "TRUE"), -1);     // a primitive is no key
}

TEST(JsonTokenizer, ContinuesAfterMoreTextArrives) {
    // The first part ends inside an open object; the parser resumes with the whole text.
    const std::string text = R"({"a":[1,2],"b":"x"})";
    json_token t[8];
    json_parser p;
    json_parser_init(&p);
    // The first 11 bytes end after "[1,2]," with the object still open.
    EXPECT_EQ(json_parse(&p, text.data(), 11, t, 8), JSON_ERROR_PART);
    // The same parser resumes: the object, key, array, two numbers, key and string make 7 tokens.
    EXPECT_EQ(json_parse(&p, text.data(), text.size(), t, 8), 7);
    EXPECT_EQ(t[0].size, 2);
    EXPECT_EQ(t[0].end, static_cast<int>(text.size()));
}

TEST(JsonTokenizer, FailedPrimitiveLeavesPositionAtItsStart) {
    const std::string text = "[abc]";
    json_token t[1];
    json_parser p;
    json_parser_init(&p);
    // The array takes the only token, so the primitive finds none.
    EXPECT_EQ(json_parse(&p, text.data(), text.size(), t, 1), JSON_ERROR_NOMEM);
    // Position 1 is the 'a' of abc, so a retry with more tokens reads the primitive again from its
    // start.
    EXPECT_EQ(p.position, 1u);
}

}  // namespace
