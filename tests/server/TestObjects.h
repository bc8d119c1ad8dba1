#pragma once

// Procedure objects only the server tests use: TSlowProc sleeps MS milliseconds, a call in flight
// that a test can cut.
void RegisterServerTestObjects();
