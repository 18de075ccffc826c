// Fare control: the tap classifier and the fourteen tap handlers.
#pragma once

// Classifies the tap from cids and runs at most one tap handler.
void controller();

// The tap handlers, named by the kind of tap and its outcome: GetOn a plain boarding,
// Transfer a transfer boarding, M2B, B2M and M2M a new boarding of a card whose trip was
// never closed (an unclosed trip), told apart by the card's last mode and terminal as the
// classifier says; Pass admitted, Deny refused; GetOff an alighting, _T_ one after a
// transfer.

void GetOn_Pass();
void GetOn_Deny();
void Transfer_Pass();
void Transfer_Deny();
void M2B_Pass();
void M2B_Deny();
void B2M_Pass();
void B2M_Deny();
void M2M_Pass();
void M2M_Deny();

void Bus_GetOff();
void Metro_GetOff();
void Bus_T_GetOff();
void Metro_T_GetOff();
