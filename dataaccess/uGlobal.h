#pragma once

#include "ClientDataSet.h"

#include <QDateTime>
#include <QImage>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class TFactor;

// The session data module's base: the session's values, the cached base-data sets that a descendant
// declares (filled from the database, or from the cache files in Data/ when the facade is not
// connected, and handed out by name), the rights question the forms ask, and the screenshot key
// (Ctrl+Shift+P, Ctrl+Shift+F1). One instance lives from a successful login to exit.
class TGlobal : public QObject
{
    Q_OBJECT
public:
    // The module works through the given facade, the session facade when none is given.
    explicit TGlobal(TFactor* factor = nullptr, QObject* parent = nullptr);
    ~TGlobal() override;

    // Session values
    void SetUserID(const QString& v) { UserID = v; }
    void SetCompID(const QString& v) { CompID = v; }
    void SetUserName(const QString& v) { UserName = v; }
    void SetCompName(const QString& v) { CompName = v; }
    void SetDutyIDs(const QString& v) { DutyIDs = v; }
    void SetConnName(const QString& v) { ConnName = v; }
    void SetWorkDate(const QDateTime& v) { WorkDate = v; }
    QString GetUserID() const { return UserID; }
    QString GetUserName() const { return UserName; }

    QString UserID;
    QString CompID;
    QString UserName;
    QString CompName;
    QString DutyIDs;
    QString ConnName;
    QDateTime WorkDate; // today at creation
    QString AppPath; // the home folder, with a trailing separator
    QString DataDir; // "Data"

    // The base allows everything; the program's module asks the rights tables.
    virtual void CheckRight(const QString& formClassName, int rightPosition, bool& allowed);
    virtual QString GetInfoText(const QString& arg);
    // Fills the cached sets in the order they were added: Tag below 1 now, the others are left for
    // their first request. A failure stops the loading; the sets before it stay filled.
    virtual void InitData();

    // The cached set of that name (without regard to case), opened on its first request.
    TClientDataSet* GetDataSet(const QString& name);
    TClientDataSet* GetClientDataSet(const QString& name) { return GetDataSet(name); }
    // Reloads an open cached set (from the database, else from its file); a closed one is left alone.
    // Always false.
    bool RefreshDataSet(const QString& name);
    // The module's set of that name, without regard to case; nullptr when none.
    TClientDataSet* FindComponentByName(const QString& name) const;
    // The cache file of a set: AppPath + "Data/" + name + ".dat".
    QString CacheFileName(const TClientDataSet* dataSet) const;
    const std::vector<std::unique_ptr<TClientDataSet>>& DataSets() const { return m_dataSets; }

    // Whole-screen picture with the mouse cursor drawn in. With save it goes to
    // Error/E<yyyyMMdd_HHmmss>.jpg and the operator is told (an empty picture is returned); without,
    // the picture is returned. Does nothing while the message of an earlier capture is still shown.
    QImage CaptureScreen(bool save);

    TFactor* Factor() const { return m_factor; }

protected:
    // Declares a cached set, owned by the module. Its command text may use :COMP_ID and :USER_ID,
    // bound to the session's values at every open. Tag below 1: filled by InitData; 1 or more: on
    // first request.
    TClientDataSet* AddDataSet(const QString& name, const QString& commandText, int tag = 0);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TClientDataSet* Find(const QString& name) const;
    void CheckCommandText(const TClientDataSet* dataSet) const;
    // Online: opens it with the session's values bound and writes its file; offline: reads the file.
    void Load(TClientDataSet* dataSet);

    TFactor* m_factor;
    std::vector<std::unique_ptr<TClientDataSet>> m_dataSets;
};

// The session facade: the login connects it; every form and the session module use it.
TFactor* SessionFactor();
// A second facade with its own connection (ConnectByString connects it).
TFactor* SecondFactor();
// Frees both facades; the program calls it at its end, while Qt still runs, so that no agent or
// transport thread outlives the application object. They are made again on the next use.
void FreeFactors();

// The session module, set when it is created.
extern TGlobal* SessionGlobal;
// The message of a screenshot not yet closed by the operator; empty otherwise.
extern QString ScreenshotMessage;

// The form library shows the screenshot's message box (an information box with the application title);
// without it the text goes to the log.
using TScreenshotMessageHook = std::function<void(const QString& text)>;
void SetScreenshotMessageHook(TScreenshotMessageHook hook);
