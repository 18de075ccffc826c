// Card reader.
#include "inputPart.h"

#include <cstdio>

#include "fileAccess.h"

// The caller's card is filled only once scanRecord has accepted the text, so it is unchanged when
// the result is false. The five numbers go in by position, so their order in the file must stay
// that of tempData's fields.
bool parseCardRecord(const char *text, std::size_t len, tempData *card) {
    int v[5];
    std::size_t pos = 0;
    if (!scanRecord(text, len, &pos, v)) return false;
    *card = tempData{v[0], v[1], v[2], v[3], v[4]};
    return true;
}

tempData cardReaderInterface() {
    // Only the record at the start counts; what follows it is never needed.
    char text[4096];
    std::size_t len = 0;
    // The refusing cases have no break and count on refuseRun not returning. If it did return, a
    // missing file would fall into the break of ok and go on to the parse.
    switch (readFilePrefix(cardName, text, sizeof text, &len)) {
        case readStatus::missing: refuseRun("no card file for this card number", cardName);
        case readStatus::ok: break;
        case readStatus::notRegular: refuseRun("card file is not a regular file", cardName);
        default: refuseRun("card file cannot be read", cardName);
    }
    tempData card{};
    if (!parseCardRecord(text, len, &card)) refuseRun("card file does not hold a card record", cardName);
    return card;
}

void cardReaderManager() {
    tempData card = cardReaderInterface();
    // Widened before subtracting, so that an extreme time on the card cannot overflow an int.
    long long diff = static_cast<long long>(getTime()) - card.lastTimeInfo_t;
    char cardValue[16];
    std::snprintf(cardValue, sizeof cardValue, "%d", card.terminalInfoFromCard_t);
    int sameId = cardValue[0] == temptifcurrent[0] ? TRUE : FALSE;
    int exId = cardValue[0] == '5' ? TRUE : FALSE;
    int trans = (diff > 100 || sameId != 0) ? FALSE : TRUE;
    int found = search_U(card.terminalInfoFromCard_t);
    int existInfo = (found != 0 && diff <= 99) ? TRUE : FALSE;
    save_cardInfoData(card.lastTimeInfo_t, card.mot_t, card.inOut_t, card.balance_t, card.terminalInfoFromCard_t,
                      existInfo, trans, sameId, exId);
}
