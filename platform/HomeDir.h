#pragma once

#include <QString>
#include <QStringList>

// The program's home folder: every file the program keeps "beside itself" (Velra.vel, Registry.ini,
// Seting.Ini, the folders Data/, DB/, Error/, Log/) lives here.
// Chosen by "--home DIR" on the command line, else the environment variable VELRA_HOME, else
// $XDG_DATA_HOME/velra, else ~/.local/share/velra.
namespace HomeDir {
// The absolute path of the home folder, created when missing.
QString Path();
// Takes "--home DIR" or "--home=DIR" from the program's arguments and returns the arguments without
// it, so that positional arguments (the connect descriptor) keep their places. Later options win.
QStringList SetFromArguments(const QStringList& arguments);
// Sets the home folder directly (a relative path counts from the current folder); an empty text
// returns to the environment's choice.
void SetPath(const QString& dir);
// The absolute path of a file in the home folder (the folder is created, the file is not).
QString File(const QString& name);
// The absolute path of a sub-folder of the home folder, created when missing.
QString Folder(const QString& name);
} // namespace HomeDir
