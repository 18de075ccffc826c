// Card reader.
#include "terminal/inputPart.h"

#include <cstdio>

#include "shared/fileAccess.h"

tempData cardReaderInterface() {
    // Only the record at the start counts; what follows it is never needed.
    char text[4096];
    std::size_t len = 0;
    // A retired card is closed: its marker stands whether or not its file does, and the
    // card is refused as one without its file is. One look at a name that is missing
    // for every card in use.
    tempData card{};
    char marker[RETIRED_MARKER_NAME_CAP];
    if (retiredMarkerName(cardName, marker, sizeof marker) && fileIsPresent(marker)) {
        refuseRun("the card was retired", cardName);
        return card;
    }
    switch (readFilePrefix(cardName, text, sizeof text, &len)) {
        case readStatus::missing: refuseRun("no card file for this card number", cardName); return card;
        case readStatus::ok: break;
        case readStatus::notRegular: refuseRun("card file is not a regular file", cardName); return card;
        default: refuseRun("card file cannot be read", cardName); return card;
    }
    // A card file with a second name would give one balance to two cards: the tap's
    // new file would replace one name and leave the old balance under the other.
    if (fileHasOtherNames(cardName))
        refuseRun("card file has another name too (a hard link)", cardName);
    else if (!parseCardRecord(text, len, &card))
        refuseRun("card file does not hold a card record", cardName);
    return card;
}

void cardReaderManager() {
    tempData card = cardReaderInterface();
    if (runFailed()) return;
    int now = getTime();
    if (runFailed()) return;
    long long diff = static_cast<long long>(now) - card.lastTimeInfo_t;
    char cardValue[16];
    std::snprintf(cardValue, sizeof cardValue, "%d", card.terminalInfoFromCard_t);
    int sameId = cardValue[0] == temptifcurrent[0] ? TRUE : FALSE;
    int exId = cardValue[0] == '5' ? TRUE : FALSE;
    // A negative difference is no recent tap: the packed time has no year, so a card
    // stamped later in the calendar than now was stamped last year (or before the clock
    // was set back), and counts like a tap an hour or more ago.
    int trans = (diff < 0 || diff > 100 || sameId != 0) ? FALSE : TRUE;
    int found = search_U(card.terminalInfoFromCard_t, card.lastTimeInfo_t);
    int existInfo = (found != 0 && diff >= 0 && diff <= 99) ? TRUE : FALSE;
    save_cardInfoData(card.lastTimeInfo_t, card.mot_t, card.inOut_t, card.balance_t, card.terminalInfoFromCard_t,
                      existInfo, trans, sameId, exId);
}
