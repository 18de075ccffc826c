// Fuzzes the report page's writing of an outside text (pageText): whatever the folder, the
// archive or the command line holds, the page gets printable ASCII in which no character
// opens or closes markup, and which a browser reads back as printable shows the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "operator/reportPage.h"
#include "shared/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::string shown = pageText(text);
    std::string read;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const char c = shown[i];
        if (c < 0x20 || c > 0x7e || c == '<' || c == '>' || c == '"' || c == '\'') std::abort();
        if (c != '&') {
            read += c;
            continue;
        }
        bool known = false;
        for (const auto &[entity, meant] : {std::pair<const char *, char>{"&amp;", '&'},
                                            {"&lt;", '<'},
                                            {"&gt;", '>'},
                                            {"&quot;", '"'},
                                            {"&#39;", '\''}}) {
            if (shown.compare(i, std::string(entity).size(), entity) != 0) continue;
            read += meant;
            i += std::string(entity).size() - 1;
            known = true;
            break;
        }
        if (!known) std::abort();
    }
    if (read != printable(text)) std::abort();
    return 0;
}
