#pragma once

#include "uDBSetup.h"

#include <QDialog>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QStackedWidget;

// The connection settings dialog "系统参数设置": the connection mode with one page per mode, the
// database of an account set with its connect string and a test connection before anything is saved.
// On this platform "ACCESS" is the embedded SQLite file and "Ms SQL Server" a PostgreSQL server; the
// other database types are listed, as the store knows them, but refused.
class TfrmDBSetup : public QDialog
{
    Q_OBJECT
public:
    explicit TfrmDBSetup(const QString& identifier, QWidget* parent = nullptr);
    ~TfrmDBSetup() override;

    void SetAccountSetMode(bool accountSetMode);
    void SetParam(const TDBSetupParam& param) { m_param = param; }
    TDBSetupParam Param() const { return m_param; }
    bool Saved() const { return m_saved; }

    // The connect string of the CS page as it stands; empty for a type this platform lacks.
    QString BuildConnectString() const;
    void CloseTestConnection();

    void LoadSettings();
    bool SaveSettings();

    QComboBox* cbConnMode = nullptr;
    QStackedWidget* NbMode = nullptr;
    // CS page
    QComboBox* cbDbType = nullptr;
    QLabel* lblDbName = nullptr;
    QLineEdit* edtDbName = nullptr;
    QLineEdit* cxBedit = nullptr;
    QLabel* lblDbDir = nullptr;
    QLineEdit* edtDbDir = nullptr;
    QComboBox* edtIFlag = nullptr;
    QLineEdit* edtUser = nullptr;
    QLineEdit* edtUserPw = nullptr;
    QLineEdit* edtAccountName = nullptr;
    // ADOSERVER page
    QComboBox* cbAdoType = nullptr;
    QLineEdit* edtADOHost = nullptr;
    QLineEdit* edtADOPort = nullptr;
    QSpinBox* sedtADODBID = nullptr;
    // COM+ page
    QLineEdit* edtComputerName = nullptr;
    QLineEdit* edtConnName = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;

public slots:
    void cbConnModePropertiesChange();
    void cbDbTypeChange();
    void cxBeditClick();
    void btnOKClick();
    void btnCancelClick();

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void FormCreate();
    void FormShow();
    void FormKeyDown(QKeyEvent* event);
    bool OkCS();
    // Opens the dialog's test connection; false when the database cannot be reached.
    bool OpenTestConnection(const QString& connectString);
    void Refuse(const QString& text, QWidget* focus);

    QString m_identifier;
    TDBSetupParam m_param;
    int m_iFlag = 1;
    bool m_accountSetMode = false;
    bool m_saved = false;
    QString m_testConnection; // name of the open test connection, empty when none
};

// Shows the dialog for the identifier with the record's values (its ADODBID names the account set);
// when the operator saves, the record gets the saved values. True when saved.
bool ShowSetupDialog(const QString& identifier, TDBSetupParam& param, bool accountSetMode, QWidget* parent = nullptr);
