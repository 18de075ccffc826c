// Fuzzes the reader of the network's state file, .network: what it accepts is the text
// that the writer makes of it, and a reset counted on any state it accepts still makes a
// state file that it reads back with that reset counted, and the network's name and the
// counts of the card taps kept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "shared/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    networkState state{};
    if (!parseNetworkState(text, size, &state)) return 0;
    char again[NETWORK_STATE_TEXT_CAP];
    std::size_t len = formatNetworkState(state, again, sizeof again);
    if (len != size || std::memcmp(again, text, size) != 0) std::abort();
    for (int k = 0; k < NUM_LEDGERS; ++k) {
        networkState after = state;
        if (!countReset(&after, LEDGERS[k], MAX_LENGTH)) continue;  // the counts cannot grow: refused
        len = formatNetworkState(after, again, sizeof again);
        networkState read{};
        if (len >= sizeof again || !parseNetworkState(again, len, &read) ||
            read.ledgers[k].resets != state.ledgers[k].resets + 1 ||
            read.ledgers[k].removed != state.ledgers[k].removed + MAX_LENGTH ||
            std::strcmp(read.name, state.name) != 0 ||
            std::memcmp(read.removedCardTaps, state.removedCardTaps, sizeof read.removedCardTaps) != 0)
            std::abort();
    }
    return 0;
}
