/*
 * Splits JSON text in one forward pass into the caller's token array, keeping the byte position,
 * the next free token and the current parent in json_parser so that a later call can resume where
 * one stopped. json_parse dispatches on each byte: an opening bracket takes a container token and
 * makes it the parent, and a closing bracket searches back for the newest open token. A quote goes
 * to json_parse_string and any other non-separator byte to ParsePrimitive, and every finished
 * child raises its parent's size. A colon makes the key just read the parent, and a comma returns
 * the parent to the enclosing open container. With a null token array the bytes are only counted.
 */
#include "frameworklib/json/zrf_json.h"

#include <climits>
#include <cstring>

namespace {

// Token offsets are int32: longer texts are refused rather than wrapped.
constexpr size_t kMaxText = INT32_MAX;

// Hands out the next free slot, reset to an unknown range with no children, or null once all count
// slots are used; callers turn that null into JSON_ERROR_NOMEM.
json_token* TakeToken(json_parser* p, json_token* tokens, unsigned count) {
    if (p->nextToken >= count) return nullptr;
    json_token* t = &tokens[p->nextToken++];
    t->start = t->end = -1;
    t->size = 0;
    return t;
}

// The parent gains a child. A top-level token has no parent (-1): nothing is written then.
void GrowParent(const json_parser* p, json_token* tokens) {
    // The bounds check keeps a parent index that points past the tokens handed out from being
    // written through.
    if (tokens && p->parent >= 0 && static_cast<uint32_t>(p->parent) < p->nextToken) ++tokens[p->parent].size;
}

// Strings and primitives get both ends at once, so only objects and arrays stay open between
// bytes.
bool Open(const json_token& t) {
    return t.start != -1 && t.end == -1;
}

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Scans a bare word up to whitespace, a separator, a closing bracket, a NUL or the length, so in
// "[12,3]" from offset 1 it stops at the comma and gives the range [1,3); a byte outside printable
// ASCII rewinds to the word's start and fails.
int ParsePrimitive(json_parser* p, const char* text, size_t length, json_token* tokens, unsigned count) {
    const uint32_t start = p->position;
    for (; p->position < length && text[p->position] != 0; ++p->position) {
        const char c = text[p->position];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ':' || c == ']' || c == '}')
            break;
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E) {
            p->position = start;
            return JSON_ERROR_INVAL;
        }
    }
    // In counting mode the word is consumed but no token is taken.
    if (tokens == nullptr) return 0;
    json_token* t = TakeToken(p, tokens, count);
    if (t == nullptr) {
        // Rewinding lets a caller retry the same word with a larger token array.
        p->position = start;
        return JSON_ERROR_NOMEM;
    }
    t->kind = JSON_PRIMITIVE;
    t->start = static_cast<int32_t>(start);
    t->end = static_cast<int32_t>(p->position);
    return 0;
}

}  // namespace

// Needed before the first json_parse of a new text: start of text, no tokens, no parent.
void json_parser_init(json_parser* parser) {
    parser->position = 0;
    parser->nextToken = 0;
    parser->parent = -1;
}

// Entered with the position on the opening quote; on success it is left on the closing quote, and
// json_parse's own increment then steps past it.
int json_parse_string(json_parser* p, const char* text, size_t length, json_token* tokens, unsigned count) {
    if (length > kMaxText) return JSON_ERROR_INVAL;
    const uint32_t start = p->position;
    for (++p->position; p->position < length && text[p->position] != 0; ++p->position) {
        const char c = text[p->position];
        if (c == '"') {
            if (tokens == nullptr) return 0;
            json_token* t = TakeToken(p, tokens, count);
            if (t == nullptr) {
                p->position = start;
                return JSON_ERROR_NOMEM;
            }
            t->kind = JSON_STRING;
            // For "ab" whose opening quote is at offset 5, start is 6 and end is 8, so neither
            // quote is inside the token.
            t->start = static_cast<int32_t>(start + 1);
            t->end = static_cast<int32_t>(p->position);
            return 0;
        }
        // A backslash as the last byte is passed over here, and the loop then ends in
        // JSON_ERROR_PART.
        if (c != '\\' || p->position + 1 >= length) continue;
        ++p->position;
        switch (text[p->position]) {
            case '"':
            case '/':
            case '\\':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                break;
            case 'u':
                // Up to four hexadecimal digits; the text or the string may end earlier (the
                // closing quote is then read by the loop above).
                ++p->position;
                for (int i = 0;
                     i < 4 && p->position < length && text[p->position] != 0 && text[p->position] != '"';
                     ++i, ++p->position) {
                    if (!IsHex(text[p->position])) {
                        p->position = start;
                        return JSON_ERROR_INVAL;
                    }
                }
                // Steps back onto the last byte read, because the outer loop's increment moves
                // past it.
                --p->position;
                break;
            default:
                p->position = start;
                return JSON_ERROR_INVAL;
        }
    }
    // The text ended before a closing quote; the rewind lets a later call with more text read the
    // whole string again.
    p->position = start;
    return JSON_ERROR_PART;
}

int json_parse(json_parser* p, const char* text, size_t length, json_token* tokens, unsigned count) {
    if (length > kMaxText) return JSON_ERROR_INVAL;
    // Starting from the tokens already taken makes a resumed call report the running total.
    int found = static_cast<int>(p->nextToken);
    while (p->position < length && text[p->position] != 0) {
        const char c = text[p->position];
        switch (c) {
            case '{':
            case '[': {
                // Counted before the null-array check so that counting mode also counts
                // containers.
                ++found;
                if (tokens == nullptr) break;
                json_token* t = TakeToken(p, tokens, count);
                if (t == nullptr) return JSON_ERROR_NOMEM;
                GrowParent(p, tokens);
                t->kind = c == '{' ? JSON_OBJECT : JSON_ARRAY;
                t->start = static_cast<int32_t>(p->position);
                p->parent = static_cast<int32_t>(p->nextToken - 1);
                break;
            }
            case '}':
            case ']': {
                if (tokens == nullptr) break;
                const int32_t kind = c == '}' ? JSON_OBJECT : JSON_ARRAY;
                // Walks back to the newest open token, which must be of the same kind, so "[}"
                // finds the open array and fails with JSON_ERROR_INVAL.
                int i = static_cast<int>(p->nextToken) - 1;
                while (i >= 0 && !Open(tokens[i])) --i;
                if (i < 0 || tokens[i].kind != kind) return JSON_ERROR_INVAL;
                tokens[i].end = static_cast<int32_t>(p->position + 1);
                // After the close, the parent becomes the next open container further back, or
                // none at the top level.
                p->parent = -1;
                for (--i; i >= 0; --i)
                    if (Open(tokens[i])) {
                        p->parent = i;
                        break;
                    }
                break;
            }
            case '"': {
                const int r = json_parse_string(p, text, length, tokens, count);
                if (r < 0) return r;
                ++found;
                GrowParent(p, tokens);
                break;
            }
            case '\t':
            case '\r':
            case '\n':
            case ' ':
                break;
            case ':':
                // The key just read becomes the parent, so the value is counted in the key's size
                // of 1.
                p->parent = static_cast<int32_t>(p->nextToken) - 1;
                break;
            case ',':
                // After a key's value the parent is a string token; the comma moves it back to the
                // innermost open object or array.
                if (tokens != nullptr && p->parent != -1 && tokens[p->parent].kind != JSON_OBJECT &&
                    tokens[p->parent].kind != JSON_ARRAY) {
                    for (int i = static_cast<int>(p->nextToken) - 1; i >= 0; --i)
                        if ((tokens[i].kind == JSON_OBJECT || tokens[i].kind == JSON_ARRAY) &&
                            Open(tokens[i])) {
                            p->parent = i;
                            break;
                        }
                }
                break;
            default: {
                const int r = ParsePrimitive(p, text, length, tokens, count);
                if (r < 0) return r;
                ++found;
                GrowParent(p, tokens);
                continue;  // the position is at the delimiter already
            }
        }
        ++p->position;
    }
    // A container still open means that the text stopped inside a structure.
    if (tokens != nullptr)
        for (int i = static_cast<int>(p->nextToken) - 1; i >= 0; --i)
            if (Open(tokens[i])) return JSON_ERROR_PART;
    return found;
}

// Lengths are compared first, so a key that is a prefix of the token, or the other way round, does
// not match; escaped bytes are compared raw.
int json_token_equals(const char* text, const json_token* token, const char* key) {
    if (token->kind != JSON_STRING || token->start < 0 || token->end < token->start) return -1;
    const size_t n = static_cast<size_t>(token->end - token->start);
    if (std::strlen(key) != n || std::memcmp(text + token->start, key, n) != 0) return -1;
    return 0;
}
