/*
 * A fixed-size dialog that edits the connection settings stored under one identifier, with three
 * pages in a stacked widget chosen by the mode combo. When the dialog is shown, it reads the
 * settings into the fields while the combos' signals are blocked. OK validates the current page;
 * for the CS page it also builds a connect string and test-opens it. It then writes a setting list
 * and, in AdoServer mode, a fallback ini file. The test connection is a named Qt SQL connection
 * held in m_testConnection. It is closed before each new test, after saving, by the destructor and
 * by ShowSetupDialog.
 */
#include "ufrmDBSetup.h"

#include "ConnectString.h"
#include "IniFile.h"
#include "MessageService.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QSpinBox>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStackedWidget>
#include <QStyle>
#include <QUuid>
#include <QVBoxLayout>

namespace {
// Each page number is both the cbConnMode item index and the NbMode page index, because FormCreate
// adds the items and the pages in this order.
enum TPage
{
    PageCS = 0,
    PageAdoServer = 1,
    PageComPlus = 2
};

// Captions are upper-cased before comparison, so these constants are upper case.
const QString kOracle = QStringLiteral("ORACLE");
const QString kSqlServer = QStringLiteral("MS SQL SERVER");
const QString kAccess = QStringLiteral("ACCESS");
const QString kOdbc = QStringLiteral("ODBC");

// Empty, blank and "-1" all count as not set; for example " -1 " is unset.
bool IsUnset(const QString& text)
{
    const QString t = text.trimmed();
    return t.isEmpty() || t == QLatin1String("-1");
}

// Wraps ReadSetting's out-parameter as a return value, starting from an empty string.
QString Read(const QString& identifier, const QString& name, const QString& subKey = {})
{
    QString value;
    ReadSetting(identifier, name, value, subKey);
    return value;
}

QLabel* RedNote(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral("color: red;"));
    label->setWordWrap(true);
    return label;
}

template <class T>
T* Named(T* widget, const char* name)
{
    // Returning the same pointer lets a widget be created, named and assigned in one expression.
    widget->setObjectName(QLatin1String(name));
    return widget;
}

// "host", "host:port" or "host,port" (the server-database habit).
void SplitServer(const QString& server, QString& host, QString& port)
{
    host = server.trimmed();
    port.clear();
    // Splits at the last ':' or ',', and only when what follows parses as an integer. For example,
    // "db:5433" gives host "db" and port "5433", while "db,x" stays whole with no port. A
    // separator at position 0 is not split.
    const qsizetype sep = host.lastIndexOf(QRegularExpression(QStringLiteral("[:,]")));
    if (sep > 0) {
        bool ok = false;
        host.mid(sep + 1).trimmed().toInt(&ok);
        if (ok) {
            port = host.mid(sep + 1).trimmed();
            host = host.left(sep).trimmed();
        }
    }
}
} // namespace

TfrmDBSetup::TfrmDBSetup(const QString& identifier, QWidget* parent)
    : QDialog(parent)
    , m_identifier(identifier)
{
    // The widgets are built now, but the stored settings are read only when the dialog is shown.
    FormCreate();
}

TfrmDBSetup::~TfrmDBSetup()
{
    // Removes the named test connection if one is still registered.
    CloseTestConnection();
}

void TfrmDBSetup::FormCreate()
{
    setObjectName(QStringLiteral("frmDBSetup"));
    setWindowTitle(QStringLiteral("系统参数设置"));
    setFont(QApplication::font("QMenu"));
    // The dialog has a fixed size, and the hint keeps it from being resized.
    setFixedSize(407, 280);
    setWindowFlags((windowFlags() | Qt::MSWindowsFixedSizeDialogHint) & ~Qt::WindowContextHelpButtonHint);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 8);
    root->setSpacing(4);

    auto* lblTitle = Named(new QLabel(QStringLiteral("服务器参数配置"), this), "lblTitle");
    lblTitle->setStyleSheet(
        QStringLiteral("background: white; font-weight: bold; padding: 6px 12px; border-bottom: 1px solid #b0b0b0;"));
    root->addWidget(lblTitle);

    auto* gbParam = Named(new QGroupBox(QStringLiteral("参数情况："), this), "gbParam");
    auto* gbLayout = new QVBoxLayout(gbParam);
    gbLayout->setContentsMargins(8, 4, 8, 4);
    gbLayout->setSpacing(2);
    auto* modeRow = new QFormLayout;
    modeRow->setContentsMargins(0, 0, 0, 0);
    cbConnMode = Named(new QComboBox(gbParam), "cbConnMode");
    // Item order must follow TPage, since the index is used as the page number.
    cbConnMode->addItems({QStringLiteral("CS模式"), QStringLiteral("AdoServer模式"), QStringLiteral("COM+模式")});
    modeRow->addRow(QStringLiteral("连接模式："), cbConnMode);
    gbLayout->addLayout(modeRow);

    NbMode = Named(new QStackedWidget(gbParam), "NbMode");
    gbLayout->addWidget(NbMode);

    // CS page
    auto* pageCS = Named(new QWidget(NbMode), "CS");
    auto* cs = new QFormLayout(pageCS);
    cs->setContentsMargins(0, 0, 0, 0);
    cs->setVerticalSpacing(2);
    cbDbType = Named(new QComboBox(pageCS), "cbDbType");
    cbDbType->addItems(DBTypeCaptions());
    cbDbType->setItemData(1, QStringLiteral("PostgreSQL 数据库服务器"), Qt::ToolTipRole);
    cbDbType->setItemData(5, QStringLiteral("SQLite 数据文件"), Qt::ToolTipRole);
    cs->addRow(QStringLiteral("数据库类型："), cbDbType);
    lblDbName = Named(new QLabel(QStringLiteral("数据库服务器："), pageCS), "lblDbName");
    auto* nameCell = new QWidget(pageCS);
    auto* nameLayout = new QHBoxLayout(nameCell);
    nameLayout->setContentsMargins(0, 0, 0, 0);
    edtDbName = Named(new QLineEdit(nameCell), "edtDbName");
    edtDbName->setToolTip(QStringLiteral("服务器地址，可带端口，如 127.0.0.1:5432"));
    // A file path edit with a trailing open-folder action. It stays hidden until the kAccess type
    // is chosen and then replaces edtDbName.
    cxBedit = Named(new QLineEdit(nameCell), "cxBedit");
    QAction* pick = cxBedit->addAction(style()->standardIcon(QStyle::SP_DirOpenIcon), QLineEdit::TrailingPosition);
    pick->setObjectName(QStringLiteral("cxBeditButton"));
    connect(pick, &QAction::triggered, this, &TfrmDBSetup::cxBeditClick);
    cxBedit->hide();
    nameLayout->addWidget(edtDbName);
    nameLayout->addWidget(cxBedit);
    cs->addRow(lblDbName, nameCell);
    lblDbDir = Named(new QLabel(QStringLiteral("数据库名称："), pageCS), "lblDbDir");
    auto* dirCell = new QWidget(pageCS);
    auto* dirLayout = new QHBoxLayout(dirCell);
    dirLayout->setContentsMargins(0, 0, 0, 0);
    edtDbDir = Named(new QLineEdit(dirCell), "edtDbDir");
    // Hidden except for the kOracle type. LoadSettings selects item 1 when m_iFlag is 1, otherwise
    // item 0.
    edtIFlag = Named(new QComboBox(dirCell), "edtIFlag");
    edtIFlag->addItems({QStringLiteral("MSDAORA.1"), QStringLiteral("OraOLEDB.Oracle.1")});
    edtIFlag->hide();
    dirLayout->addWidget(edtDbDir);
    dirLayout->addWidget(edtIFlag);
    cs->addRow(lblDbDir, dirCell);
    auto* userCell = new QWidget(pageCS);
    auto* userLayout = new QHBoxLayout(userCell);
    userLayout->setContentsMargins(0, 0, 0, 0);
    edtUser = Named(new QLineEdit(userCell), "edtUser");
    edtUserPw = Named(new QLineEdit(userCell), "edtUserPw");
    edtUserPw->setEchoMode(QLineEdit::Password);
    userLayout->addWidget(edtUser);
    userLayout->addWidget(new QLabel(QStringLiteral("密码："), userCell));
    userLayout->addWidget(edtUserPw);
    cs->addRow(QStringLiteral("用户名："), userCell);
    auto* accountCell = new QWidget(pageCS);
    auto* accountLayout = new QHBoxLayout(accountCell);
    accountLayout->setContentsMargins(0, 0, 0, 0);
    edtAccountName = Named(new QLineEdit(accountCell), "edtAccountName");
    accountLayout->addWidget(edtAccountName);
    accountLayout->addWidget(RedNote(QStringLiteral("不重复的标识名"), accountCell));
    cs->addRow(QStringLiteral("帐套名称："), accountCell);
    NbMode->addWidget(pageCS);

    // ADOSERVER page
    auto* pageAdo = Named(new QWidget(NbMode), "ADOSERVER");
    auto* ado = new QFormLayout(pageAdo);
    ado->setContentsMargins(0, 0, 0, 0);
    cbAdoType = Named(new QComboBox(pageAdo), "cbAdoType");
    cbAdoType->addItems({QStringLiteral("Ado Balance"), QStringLiteral("Ado Server")});
    ado->addRow(QStringLiteral("服务器类型："), cbAdoType);
    edtADOHost = Named(new QLineEdit(pageAdo), "edtADOHost");
    ado->addRow(QStringLiteral("服务器地址："), edtADOHost);
    edtADOPort = Named(new QLineEdit(pageAdo), "edtADOPort");
    // Only digits: typed or pasted.
    edtADOPort->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edtADOPort));
    ado->addRow(QStringLiteral("服务器端口："), edtADOPort);
    // Hidden; holds the database id that SaveSettings stores as ADODBID in AdoServer mode.
    sedtADODBID = Named(new QSpinBox(pageAdo), "sedtADODBID");
    sedtADODBID->setRange(0, 999999);
    sedtADODBID->hide();
    NbMode->addWidget(pageAdo);

    // COM+ page
    auto* pageCom = Named(new QWidget(NbMode), "COM+");
    auto* com = new QFormLayout(pageCom);
    com->setContentsMargins(0, 0, 0, 0);
    edtComputerName = Named(new QLineEdit(pageCom), "edtComputerName");
    com->addRow(QStringLiteral("远程计算机名："), edtComputerName);
    com->addRow(RedNote(QStringLiteral("说明：远程计算机名为COM+组件所有服务器计算机名"), pageCom));
    edtConnName = Named(new QLineEdit(pageCom), "edtConnName");
    edtConnName->hide();
    NbMode->addWidget(pageCom);

    auto* body = new QVBoxLayout;
    body->setContentsMargins(8, 0, 8, 0);
    body->addWidget(gbParam);
    root->addLayout(body, 1);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(8, 0, 8, 0);
    buttons->addStretch();
    btnOK = Named(new QPushButton(QStringLiteral("确定(&O)"), this), "btnOK");
    btnCancel = Named(new QPushButton(QStringLiteral("取消(&C)"), this), "btnCancel");
    // With auto-default off, no button takes Enter as the dialog's default; FormKeyDown decides
    // what Enter does.
    btnOK->setAutoDefault(false);
    btnCancel->setAutoDefault(false);
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    root->addLayout(buttons);

    connect(cbConnMode, &QComboBox::currentIndexChanged, this, &TfrmDBSetup::cbConnModePropertiesChange);
    // Changing the server type also runs the mode handler, which puts the focus back on the host
    // field.
    connect(cbAdoType, &QComboBox::currentIndexChanged, this, &TfrmDBSetup::cbConnModePropertiesChange);
    connect(cbDbType, &QComboBox::currentIndexChanged, this, &TfrmDBSetup::cbDbTypeChange);
    connect(btnOK, &QPushButton::clicked, this, &TfrmDBSetup::btnOKClick);
    connect(btnCancel, &QPushButton::clicked, this, &TfrmDBSetup::btnCancelClick);

    // indexOf gives -1 when the caption is absent, and that leaves the combo with no selection.
    cbDbType->setCurrentIndex(DBTypeCaptions().indexOf(QStringLiteral("Ms SQL Server")));
}

void TfrmDBSetup::SetAccountSetMode(bool accountSetMode)
{
    m_accountSetMode = accountSetMode;
}

void TfrmDBSetup::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Only a show caused by the program loads settings. A spontaneous show, such as restoring a
    // minimized window, keeps the operator's edits.
    if (!event->spontaneous())
        FormShow();
}

void TfrmDBSetup::FormShow()
{
    // A dialog without a parent is centred on the primary screen's available area.
    if (parentWidget() == nullptr) {
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            move(screen->availableGeometry().center() - rect().center());
    }
    LoadSettings();
}

void TfrmDBSetup::keyPressEvent(QKeyEvent* event)
{
    FormKeyDown(event);
    // Events that FormKeyDown ignores go to QDialog, which still handles Escape.
    if (!event->isAccepted())
        QDialog::keyPressEvent(event);
}

void TfrmDBSetup::FormKeyDown(QKeyEvent* event)
{
    // Enter moves on like Tab; on a button it presses the button.
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Enter on any field moves the focus to the next control instead of closing the dialog.
    if (enter && !qobject_cast<QPushButton*>(focusWidget())) {
        focusNextChild();
        event->accept();
        return;
    }
    if (enter) {
        // The branch above already ruled out a focus widget that is not a button, so this cast
        // holds.
        static_cast<QPushButton*>(focusWidget())->click();
        event->accept();
        return;
    }
    event->ignore();
}

void TfrmDBSetup::cbConnModePropertiesChange()
{
    const int page = cbConnMode->currentIndex();
    // The combo index and the page index are the same number.
    NbMode->setCurrentIndex(page);
    switch (page) {
    case PageCS:
        // Switching to CS resets the database type. If the index changes, the signal reruns
        // cbDbTypeChange.
        cbDbType->setCurrentIndex(DBTypeCaptions().indexOf(QStringLiteral("Ms SQL Server")));
        cbDbType->setFocus();
        break;
    case PageAdoServer:
        edtADOHost->setFocus();
        break;
    default:
        edtComputerName->setFocus();
        break;
    }
}

void TfrmDBSetup::cbDbTypeChange()
{
    const QString type = cbDbType->currentText().toUpper();
    // The common layout first, then what the type changes.
    edtDbName->show();
    cxBedit->hide();
    cxBedit->clear();
    lblDbDir->setText(QStringLiteral("数据库名称："));
    edtIFlag->hide();
    edtDbDir->show();
    // For this type the name edit is disabled and hidden, and edtIFlag takes its place.
    if (type == kOracle) {
        edtDbDir->setEnabled(false);
        edtDbDir->clear();
        edtDbDir->hide();
        lblDbName->setText(QStringLiteral("服务器SID："));
        lblDbDir->setText(QStringLiteral("连接驱动名："));
        edtIFlag->show();
    } else if (type == kSqlServer || type == QLatin1String("SYBASE SERVER") || type == QLatin1String("IBM DB2")) {
        edtDbDir->setEnabled(true);
        lblDbName->setText(QStringLiteral("数据库服务器："));
    } else if (type == kOdbc) {
        edtDbDir->clear();
        lblDbName->setText(QStringLiteral("ODBC数据源名称："));
    } else if (type == kAccess) {
        edtDbName->hide();
        edtDbName->clear();
        cxBedit->show();
        edtDbDir->setEnabled(false);
        edtDbDir->clear();
        lblDbName->setText(QStringLiteral("ACCESS数据文件："));
    }
}

void TfrmDBSetup::cxBeditClick()
{
    // Starts in the folder of the current path. An empty edit yields the working directory.
    QFileDialog dialog(this, QString(), QFileInfo(cxBedit->text()).absolutePath());
    dialog.setNameFilter(QStringLiteral("SQLite 数据文件 (*.sqlite *.db)"));
    // A typed name with no suffix gets .sqlite appended.
    dialog.setDefaultSuffix(QStringLiteral("sqlite"));
    // A file that is not there yet is fine: the program creates its database on first start.
    dialog.setFileMode(QFileDialog::AnyFile);
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        cxBedit->setText(QDir::toNativeSeparators(dialog.selectedFiles().constFirst()));
}

void TfrmDBSetup::LoadSettings()
{
    // Setting the combos below must not fire their handlers, which would reset the type and move
    // the focus. The blockers release at the end of the function.
    const QSignalBlocker blockMode(cbConnMode);
    const QSignalBlocker blockType(cbDbType);
    const QSignalBlocker blockAdo(cbAdoType);
    // In account-set mode the dialog is fixed to the CS page, whatever mode is stored.
    if (m_accountSetMode) {
        cbConnMode->setCurrentIndex(PageCS);
        cbConnMode->setEnabled(false);
    }
    // Stored "2" selects AdoServer and "3" selects COM+; anything else, including an unset value,
    // selects CS.
    const QString connMode = Read(m_identifier, QStringLiteral("ConnMode"));
    if (connMode == QLatin1String("2") && !m_accountSetMode) {
        cbConnMode->setCurrentIndex(PageAdoServer);
        NbMode->setCurrentIndex(PageAdoServer);
        edtADOHost->setText(Read(m_identifier, QStringLiteral("ADOHost")));
        const QString port = Read(m_identifier, QStringLiteral("ADOPort"));
        edtADOPort->setText(IsUnset(port) ? QString() : port.trimmed());
        const QString dbid = Read(m_identifier, QStringLiteral("ADODBID"));
        sedtADODBID->setValue(IsUnset(dbid) ? 0 : dbid.trimmed().toInt());
        const QString type = Read(m_identifier, QStringLiteral("ADOType"));
        // The type is clamped to the two items: "7" gives 1 and an unset value gives 0.
        cbAdoType->setCurrentIndex(IsUnset(type) ? 0 : qBound(0, type.trimmed().toInt(), 1));
    } else if (connMode != QLatin1String("3") || m_accountSetMode) {
        cbConnMode->setCurrentIndex(PageCS);
        NbMode->setCurrentIndex(PageCS);
        TDBSetupParam stored;
        // The caller's database id is passed to ReadSettings; the IFlag read below uses the same
        // id through AccountSetKey.
        stored.ADODBID = m_param.ADODBID;
        ReadSettings(m_identifier, stored, true);
        bool ok = false;
        const int iFlag = Read(m_identifier, QStringLiteral("IFlag"), AccountSetKey(m_param.ADODBID)).toInt(&ok);
        // A missing or non-numeric IFlag counts as 1.
        m_iFlag = ok ? iFlag : 1;
        // A stored type that is not a caption leaves no selection, and OkCS then asks for a type.
        cbDbType->setCurrentIndex(DBTypeCaptions().indexOf(stored.sys_T));
        // Called by hand because the signal is blocked. It must run before the edits are filled,
        // because it clears cxBedit and decides which edits are shown and enabled.
        cbDbTypeChange();
        if (stored.sys_T.toUpper() == kAccess)
            cxBedit->setText(stored.sys_D);
        else
            edtDbName->setText(stored.sys_D);
        // A disabled name edit is left empty.
        if (edtDbDir->isEnabled())
            edtDbDir->setText(stored.sys_C);
        edtUser->setText(stored.sys_U);
        edtUserPw->setText(stored.sys_W);
        edtAccountName->setText(stored.Name);
        edtIFlag->setCurrentIndex(m_iFlag == 1 ? 1 : 0);
        m_param.Connstr = stored.Connstr;
    } else {
        cbConnMode->setCurrentIndex(PageComPlus);
        NbMode->setCurrentIndex(PageComPlus);
        edtComputerName->setText(Read(m_identifier, QStringLiteral("Connstr")));
        edtConnName->setText(Read(m_identifier, QStringLiteral("Name")));
    }
}

QString TfrmDBSetup::BuildConnectString() const
{
    // Only two types produce a connect string: kAccess gives SQLite and kSqlServer gives
    // PostgreSQL. Any other type gives an empty string, which OpenTestConnection refuses.
    const QString type = cbDbType->currentText().toUpper();
    TConnectString cs;
    if (type == kAccess) {
        cs.Set(QStringLiteral("Provider"), QStringLiteral("SQLite"));
        cs.Set(QStringLiteral("Data Source"), QDir::fromNativeSeparators(cxBedit->text().trimmed()));
        return cs.Text();
    }
    if (type == kSqlServer) {
        QString host, port;
        SplitServer(edtDbName->text(), host, port);
        cs.Set(QStringLiteral("Provider"), QStringLiteral("PostgreSQL"));
        cs.Set(QStringLiteral("Host"), host);
        cs.Set(QStringLiteral("Port"), port.isEmpty() ? QStringLiteral("5432") : port);
        cs.Set(QStringLiteral("Database"), edtDbDir->text().trimmed());
        cs.Set(QStringLiteral("User ID"), edtUser->text().trimmed());
        // The password is taken untrimmed, since spaces may be part of it.
        cs.Set(QStringLiteral("Password"), edtUserPw->text());
        return cs.Text();
    }
    return {};
}

void TfrmDBSetup::CloseTestConnection()
{
    if (m_testConnection.isEmpty())
        return;
    {
        QSqlDatabase db = QSqlDatabase::database(m_testConnection, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_testConnection);
    m_testConnection.clear();
}

bool TfrmDBSetup::OpenTestConnection(const QString& connectString)
{
    // Each test starts from a fresh connection name, so a failed earlier test leaves nothing
    // behind.
    CloseTestConnection();
    const TConnectString cs(connectString);
    if (cs.IsSQLite()) {
        const QString file = cs.Value(QStringLiteral("Data Source"));
        if (file.isEmpty())
            return false;
        const QFileInfo info(file);
        // A file that is not there yet will be created on first start: its folder must exist.
        if (!info.exists())
            return info.absoluteDir().exists();
        // A path that exists but is a folder fails.
        if (!info.isFile())
            return false;
    } else if (!cs.IsPostgres()) {
        return false;
    }
    // A random name keeps the test apart from any other connection the program has open.
    const QString name = QStringLiteral("frmDBSetup-test-%1").arg(QUuid::createUuid().toString(QUuid::Id128));
    // The name is recorded before opening, so CloseTestConnection can remove the connection even
    // when the open fails.
    m_testConnection = name;
    QSqlDatabase db = cs.MakeQtDatabase(name);
    if (cs.IsSQLite())
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
    else
        db.setConnectOptions(QStringLiteral("connect_timeout=5"));
    if (!db.open())
        return false;
    // Opening a file that is no database succeeds; the first read tells.
    QSqlQuery probe(db);
    return probe.exec(QStringLiteral("SELECT 1"))
        && (!cs.IsSQLite() || probe.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")));
}

// Returns void so callers can write return Refuse(...) inside void handlers.
void TfrmDBSetup::Refuse(const QString& text, QWidget* focus)
{
    TMessageService::Error(text);
    if (focus)
        focus->setFocus();
}

void TfrmDBSetup::btnOKClick()
{
    switch (cbConnMode->currentIndex()) {
    case PageAdoServer:
        // AdoServer mode needs a host and a port; the validator has already limited the port to
        // digits.
        if (edtADOHost->text().trimmed().isEmpty())
            return Refuse(QStringLiteral("请输入ADO服务器地址！"), edtADOHost);
        if (edtADOPort->text().trimmed().isEmpty())
            return Refuse(QStringLiteral("请输入ADO服务器端口！"), edtADOPort);
        break;
    case PageComPlus:
        // COM+ is refused in every case, but the computer name is checked first so an empty field
        // gets its own message.
        if (edtComputerName->text().trimmed().isEmpty())
            return Refuse(QStringLiteral("请输入远程计算机名！"), edtComputerName);
        return Refuse(QStringLiteral("本系统不支持COM+模式，请选择CS模式或AdoServer模式！"), cbConnMode);
    default:
        if (!OkCS())
            return;
        break;
    }
    // The settings are written only after the page passes its checks. A failed write keeps the
    // dialog open and names the settings file.
    if (!SaveSettings())
        return Refuse(QStringLiteral("系统参数保存失败，请确认能够写入文件：%1").arg(RegistryFilePath()), btnOK);
    CloseTestConnection();
    // Set before accept so that ShowSetupDialog sees a saved result.
    m_saved = true;
    accept();
}

bool TfrmDBSetup::OkCS()
{
    if (cbDbType->currentIndex() < 0) {
        Refuse(QStringLiteral("请选择一数据库类型！"), cbDbType);
        return false;
    }
    const QString type = cbDbType->currentText().toUpper();
    // Only kAccess and kSqlServer can be saved, because only they produce a connect string.
    if (type != kAccess && type != kSqlServer) {
        Refuse(QStringLiteral("本系统不支持%1数据库，请选择ACCESS（SQLite数据文件）或Ms SQL Server（PostgreSQL）！")
                   .arg(cbDbType->currentText()),
            cbDbType);
        return false;
    }
    if (edtAccountName->text().trimmed().isEmpty()) {
        Refuse(QStringLiteral("请输入帐套名称为不重复的标识名！"), edtAccountName);
        return false;
    }
    const QString connectString = BuildConnectString();
    // The wait cursor covers the test, which can take up to the 5-second timeout.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    bool opened = false;
    try {
        opened = OpenTestConnection(connectString);
    } catch (const std::exception&) {
        opened = false;
    }
    QApplication::restoreOverrideCursor();
    if (!opened) {
        CloseTestConnection();
        // The focus goes to the file edit or the server edit, whichever the type uses.
        Refuse(QStringLiteral("连接数据库错误，请确认参数是否正确！"), type == kAccess ? cxBedit : edtDbName);
        return false;
    }
    // Only a connect string that opened is kept, together with the trimmed account name.
    m_param.Connstr = connectString;
    m_param.Name = edtAccountName->text().trimmed();
    return true;
}

bool TfrmDBSetup::SaveSettings()
{
    const QString id = m_identifier;
    switch (cbConnMode->currentIndex()) {
    case PageAdoServer: {
        m_param.ConnMode = 2;
        m_param.ADOHost = edtADOHost->text().trimmed();
        m_param.ADOPort = edtADOPort->text().trimmed().toInt();
        m_param.ADODBID = sedtADODBID->value();
        m_param.ADOType = cbAdoType->currentIndex();
        break;
    }
    case PageComPlus:
        m_param.ConnMode = 3;
        m_param.Connstr = edtComputerName->text().trimmed();
        m_param.Name = edtConnName->text();
        m_param.ADOPort = 0;
        m_param.ADODBID = 0;
        m_param.ADOType = 0;
        break;
    default:
        m_param.sys_T = cbDbType->currentText();
        // sys_P is derived by DBTypeKind from the type caption and the server text.
        m_param.sys_P = DBTypeKind(m_param.sys_T, edtDbName->text().trimmed());
        m_param.sys_D = m_param.sys_T.toUpper() == kAccess ? QDir::fromNativeSeparators(cxBedit->text().trimmed())
                                                           : edtDbName->text().trimmed();
        m_param.sys_C = edtDbDir->text().trimmed();
        m_param.sys_U = edtUser->text().trimmed();
        m_param.sys_W = edtUserPw->text();
        m_param.Name = edtAccountName->text().trimmed();
        m_param.ConnMode = 1;
        m_param.ADOHost.clear();
        // -1 marks the AdoServer fields as unset in CS mode; IsUnset reads that value as unset.
        m_param.ADOPort = -1;
        // A negative database id is raised to 0 before it picks the account-set subkey.
        m_param.ADODBID = qMax(0, m_param.ADODBID);
        m_param.ADOType = -1;
        break;
    }

    QList<TSettingValue> values;
    auto add = [&](const QString& subKey, const char* name, const QString& value) {
        values.append({subKey, QLatin1String(name), value});
    };
    // In account-set mode the global mode is left alone, and only the account set's values are
    // written.
    if (!m_accountSetMode)
        add({}, "ConnMode", QString::number(m_param.ConnMode));
    if (m_param.ConnMode == 2 && !m_accountSetMode) {
        add({}, "ADOHost", m_param.ADOHost);
        add({}, "ADOPort", QString::number(m_param.ADOPort));
        add({}, "ADODBID", QString::number(m_param.ADODBID));
        add({}, "ADOType", QString::number(m_param.ADOType));
    } else if (m_param.ConnMode == 1 || m_accountSetMode) {
        // CS values go under the subkey for the database id, so each account set keeps its own
        // values.
        const QString sub = AccountSetKey(m_param.ADODBID);
        add(sub, "sys_T", m_param.sys_T);
        add(sub, "sys_P", QString::number(m_param.sys_P));
        add(sub, "sys_U", m_param.sys_U);
        add(sub, "sys_W", m_param.sys_W);
        add(sub, "sys_D", m_param.sys_D);
        add(sub, "sys_C", m_param.sys_C);
        add(sub, "Connstr", m_param.Connstr);
        // The stored IFlag is m_iFlag as loaded, not edtIFlag's current item.
        add(sub, "IFlag", QString::number(m_iFlag));
        add(sub, "Name", m_param.Name);
    } else if (m_param.ConnMode == 3) {
        add({}, "Connstr", m_param.Connstr);
        add({}, "Name", m_param.Name);
    }
    // All values go out in one WriteSettingList call; on failure the fallback file below is not
    // touched.
    if (!WriteSettingList(id, values))
        return false;
    // AdoServer mode also writes its port, type and host to the file at VelFilePath.
    if (m_param.ConnMode == 2) {
        TIniFile vel(VelFilePath());
        const QString para = QStringLiteral("para");
        vel.WriteInteger(para, QStringLiteral("ConnMode"), 2);
        vel.WriteInteger(para, QStringLiteral("AdoPort"), m_param.ADOPort);
        vel.WriteInteger(para, QStringLiteral("AdoType"), m_param.ADOType);
        vel.WriteString(para, QStringLiteral("ADOHost"), m_param.ADOHost);
        if (!vel.Save())
            return false;
    }
    // In the in-process mode the fall-back file of the socket mode is stale.
    if (m_param.ConnMode == 1 && QFile::exists(VelFilePath()))
        QFile::remove(VelFilePath());
    return true;
}

void TfrmDBSetup::btnCancelClick()
{
    m_saved = false;
    // Clearing m_saved keeps ShowSetupDialog from copying back parameters.
    reject();
}

bool ShowSetupDialog(const QString& identifier, TDBSetupParam& param, bool accountSetMode, QWidget* parent)
{
    TfrmDBSetup dialog(identifier, parent);
    // Both calls must come before exec, because LoadSettings runs on show and reads the mode and
    // the database id.
    dialog.SetAccountSetMode(accountSetMode);
    dialog.SetParam(param);
    // The parameters are copied back only when the dialog was accepted through a successful save.
    const bool saved = dialog.exec() == QDialog::Accepted && dialog.Saved();
    if (saved)
        param = dialog.Param();
    // Closed here as well as in the destructor, so the test connection is gone before this
    // function returns.
    dialog.CloseTestConnection();
    return saved;
}
