#include "routing/settings_text.h"

#include <string.h>

#include "routing/route_table.h"

namespace {

const char CTRL_Z = 0x1A;
const char END_MARKER[] = "#end";
const size_t END_MARKER_LENGTH = sizeof END_MARKER - 1;

struct Token {
    const char *start;
    size_t length;
};

// Splits the way strtok does with LF as the only delimiter: a run of LFs is
// one separator, so blank lines give no token and never shift the pairing.
bool NextToken(const char *text, size_t length, size_t *position, Token *token)
{
    size_t at = *position;
    while (at < length && text[at] == '\n')
        ++at;
    if (at == length)
        return false;
    size_t start = at;
    while (at < length && text[at] != '\n')
        ++at;
    token->start = text + start;
    token->length = at - start;
    *position = at;
    return true;
}

bool IsEndMarker(const Token &token)
{
    return token.length >= END_MARKER_LENGTH &&
           memcmp(token.start, END_MARKER, END_MARKER_LENGTH) == 0;
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// inet_addr takes a terminated string; a token may run to the very end of
// the text, so it is copied out first. A token from the file is never longer
// than the read limit; a longer one is no address.
uint32_t ConvertAddressToken(const Token &token)
{
    char address[SETTINGS_READ_LIMIT + 1];
    if (token.length >= sizeof address)
        return INADDR_NONE;
    memcpy(address, token.start, token.length);
    address[token.length] = '\0';
    return inet_addr(address);
}

}  // namespace

size_t DeliverSettingsText(char *bytes, size_t count, bool lineFeedFollows)
{
    size_t length = 0;
    for (size_t at = 0; at < count; ++at) {
        char c = bytes[at];
        if (c == CTRL_Z)
            break;
        if (c == '\r') {
            bool last = at + 1 == count;
            if (!last && bytes[at + 1] == '\n')
                continue;
            if (last && lineFeedFollows)
                c = '\n';
        }
        bytes[length++] = c;
    }
    return length;
}

uint32_t ConvertUniverseToken(const char *token, size_t length)
{
    size_t at = 0;
    while (at < length && IsSpace(token[at]))
        ++at;
    bool negative = false;
    if (at < length && (token[at] == '+' || token[at] == '-')) {
        negative = token[at] == '-';
        ++at;
    }
    uint64_t value = 0;
    for (; at < length && token[at] >= '0' && token[at] <= '9'; ++at) {
        value = value * 10 + (uint64_t)(token[at] - '0');
        if (value > UINT32_MAX)
            return UINT32_MAX;
    }
    return negative ? (uint32_t)(0u - (uint32_t)value) : (uint32_t)value;
}

void ParseSettings(const char *text, size_t length)
{
    size_t position = 0;
    Token header;
    if (!NextToken(text, length, &position, &header))
        return;

    for (;;) {
        Token universe, address;
        if (!NextToken(text, length, &position, &universe) || IsEndMarker(universe))
            return;
        if (!NextToken(text, length, &position, &address) || IsEndMarker(address))
            return;
        SetRoute((uint8_t)ConvertUniverseToken(universe.start, universe.length),
                 ConvertAddressToken(address));
    }
}
