#pragma once

// Installs what the data-access library asks of the form library: the splash window, the connection
// settings dialog and the screenshot's message box. The program and the GUI tests call it once.
void InstallDataAccessUi();
