// A minimal, allocation-free JSON tokenizer. It builds no values: it splits a text into a
// caller-supplied array of tokens that record the kind and byte range of every object, array,
// string and primitive and how many direct children each has. Escapes are validated, not
// decoded; a token covers the raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>

enum json_kind : int32_t {
    JSON_OBJECT = 1,
    JSON_ARRAY = 2,
    JSON_STRING = 4,
    JSON_PRIMITIVE = 8,  // a number, true, false, null or any other bare word
};

// Results of json_parse and json_parse_string.
enum json_error : int {
    JSON_ERROR_NOMEM = -1,  // the token array is too small
    JSON_ERROR_INVAL = -2,  // invalid character or mismatched bracket
    JSON_ERROR_PART = -3,   // the text ends inside a string or an open object or array
};

struct json_token {
    int32_t kind;
    int32_t start;  // first byte (for a string the byte after the quote); -1 while unknown
    int32_t end;    // one past the last byte (for a string the closing quote); -1 while open
    int32_t size;   // direct children: keys of an object, elements of an array, 1 for a key
};

struct json_parser {
    uint32_t position;   // index of the byte being read
    uint32_t nextToken;  // index of the next free token
    int32_t parent;      // token that receives the next child, -1 for none
};

void json_parser_init(json_parser* parser);
// Number of tokens found, or a json_error. With a null token array it only counts tokens.
// The parser may be called again with the same state to continue.
int json_parse(json_parser* parser, const char* text, size_t length, json_token* tokens, unsigned count);
// Reads one quoted string starting at the opening quote: 0 or a json_error.
int json_parse_string(json_parser* parser, const char* text, size_t length, json_token* tokens,
                      unsigned count);
// 0 when the token is a string whose bytes are exactly key, else -1.
int json_token_equals(const char* text, const json_token* token, const char* key);
