// Fare control: the tap classifier and the fourteen tap handlers.
#pragma once

void controller();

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
