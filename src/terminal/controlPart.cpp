// Tap classifier and tap handlers. Each handler's effect is one call of saveCommandData,
// or the run's failure when the tap cannot be handled: the clock that cannot be read, a
// fare past the smallest balance, and for Metro_T_GetOff a damaged station ledger or a
// transfer boarding that no station ledger holds. Only Metro_T_GetOff reads files of the
// folder (the five station ledgers); none prints or writes.
#include "terminal/controlPart.h"

#include <climits>
#include <cstdio>

#include "terminal/sub.h"

namespace {

// mot_t of a boarding: 1 at the bus terminal, 0 anywhere else.
int boardingMode() { return temptifcurrent[0] == '5' ? 1 : 0; }

// The card's balance after a fare. Balances may go negative, but not past what an
// int holds: such a card is damaged, and the run is refused (0 returned).
int balanceAfter(int fare) {
    long long balance = static_cast<long long>(cids.balance) - fare;
    if (balance < INT_MIN) {
        refuseRun("the fare would take the card's balance out of range", cardName);
        return 0;
    }
    return static_cast<int>(balance);
}

void admitBoarding(int command, int fare, int terminalInfo) {
    int now = getTime();
    if (runFailed()) return;
    int balance = balanceAfter(fare);
    if (runFailed()) return;
    saveCommandData(command, command, ENABLE, ENABLE, now, boardingMode(), 1, balance, terminalInfo);
}

void refuseTap() {
    saveCommandData(DENY, DENY, DISABLE, DISABLE, cids.lastTimeInfo, cids.mot, cids.inOut, cids.balance,
                    cids.terminalInfoFromCard);
}

void alight(int now, int mot, int fare) {
    int balance = balanceAfter(fare);
    if (runFailed()) return;
    saveCommandData(OFF, OFF, ENABLE, ENABLE, now, mot, 0, balance, terminalInfoFromCurrent);
}

int cardTerminalNumber() {
    char text[16];
    std::snprintf(text, sizeof text, "%d", cids.terminalInfoFromCard);
    return terminalNumberOf(text);
}

// Fare of a metro leg after a transfer: 300 to the next station in the order
// 7001, 7002, 7003, 7004, 7005, 7001; 600 for any other pair; nothing away from the metro.
int stationFare(int boarding, int alighting) {
    if (alighting < 7001 || alighting > 7005) return 0;
    int next = boarding == 7005 ? 7001 : boarding + 1;
    return alighting == next ? NEXT_STATION_FEE : MAX_METRO_FEE;
}

}  // namespace

void GetOn_Pass() { admitBoarding(PASS, NORMAL_FEE, terminalInfoFromCurrent); }
void GetOn_Deny() { refuseTap(); }
void Transfer_Pass() { admitBoarding(TRANS, 0, cids.terminalInfoFromCard); }
void Transfer_Deny() { refuseTap(); }
void M2B_Pass() { admitBoarding(PASS, NORMAL_FEE + MAX_BUS_FEE, terminalInfoFromCurrent); }
void M2B_Deny() { refuseTap(); }
void B2M_Pass() { admitBoarding(PASS, NORMAL_FEE + MAX_METRO_FEE, terminalInfoFromCurrent); }
void B2M_Deny() { refuseTap(); }
void M2M_Pass() { admitBoarding(PASS, NORMAL_FEE + ADDITIONAL_METRO_FEE, terminalInfoFromCurrent); }
void M2M_Deny() { refuseTap(); }

void Bus_GetOff() {
    int now = getTime();
    if (runFailed()) return;
    alight(now, 1, 0);
}

void Metro_GetOff() {
    int now = getTime();
    if (runFailed()) return;
    int found = search_U(cids.terminalInfoFromCard, cids.lastTimeInfo);
    long long distance = static_cast<long long>(terminalNumberOf(temptifcurrent)) - cardTerminalNumber();
    if (distance < 0) distance = -distance;
    alight(now, 0, (found != 0 && distance > 1) ? ADDITIONAL_METRO_FEE : 0);
}

void Bus_T_GetOff() {
    int now = getTime();
    if (runFailed()) return;
    long long diff = static_cast<long long>(now) - cids.lastTimeInfo;
    int fare;
    if (diff <= 29)
        fare = 0;
    else if (diff > 210)
        fare = MAX_BUS_FEE;
    else
        fare = static_cast<int>(diff / 30) * 100;
    alight(now, 1, fare);
}

void Metro_T_GetOff() {
    int now = getTime();
    if (runFailed()) return;
    int alighting = terminalNumberOf(temptifcurrent);
    int k = search_P(cids.terminalInfoFromCard, cids.lastTimeInfo);
    if (runFailed()) return;
    if (k < 1 || k > 5) {
        failRun(1, "no metro station ledger holds the card's transfer boarding", cardName);
        return;
    }
    alight(now, 0, stationFare(7000 + k, alighting));
}

void controller() {
    const char mode = temptifcurrent[0];
    if (cids.existInfo == 1) {
        if (cids.sameId == 1) {
            if (cids.mot == 1)
                Bus_GetOff();
            else
                Metro_GetOff();
        } else {
            if (cids.mot == 1)
                Bus_T_GetOff();
            else
                Metro_T_GetOff();
        }
    } else if (cids.inOut == 0) {
        if (cids.trans == 0) {
            if (cids.balance >= NORMAL_FEE)
                GetOn_Pass();
            else
                GetOn_Deny();
        } else if (mode == '5') {
            if (cids.balance >= MAX_BUS_FEE)
                Transfer_Pass();
            else
                Transfer_Deny();
        } else if (mode == '7') {
            if (cids.balance >= MAX_METRO_FEE)
                Transfer_Pass();
            else
                Transfer_Deny();
        }
        // A transfer at a terminal of no known mode runs no handler.
    } else if (cids.mot == 1) {
        // Unclosed trips: M2B is admitted from 1650 and charges 1750, B2M is admitted
        // from 1750 and charges 1650. The thresholds are the network's rules as given.
        if (cids.balance >= NORMAL_FEE + MAX_METRO_FEE)
            M2B_Pass();
        else
            M2B_Deny();
    } else if (cids.exId == 1) {
        if (cids.balance >= NORMAL_FEE + MAX_BUS_FEE)
            B2M_Pass();
        else
            B2M_Deny();
    } else {
        if (cids.balance >= NORMAL_FEE + ADDITIONAL_METRO_FEE)
            M2M_Pass();
        else
            M2M_Deny();
    }
}
