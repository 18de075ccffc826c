// Output devices: card writer, sound unit, monitor and server send.
#pragma once

void cardWriteInterface();
void soundInterface();
void displayInterface();
void serverSendInterface();
