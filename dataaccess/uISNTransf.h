#pragma once

#include "uIdIntf.h"

// Converts texts between Simplified Chinese in GBK and Traditional Chinese in Big5, as the client's
// and the server's scripts call for. Equal scripts convert nothing.
class TISNTransf : public IISNTransf
{
public:
    enum : quint8
    {
        scSimplified = 1,
        scTraditional = 2
    };

    TISNTransf(); // both scripts from the system locale
    explicit TISNTransf(quint8 script); // both scripts given

    quint8 GetClientScript() const override { return m_client; }
    quint8 GetServerScript() const override { return m_server; }
    void SetClientScript(quint8 script) override { m_client = script; }
    void SetServerScript(quint8 script) override { m_server = script; }
    int ConvertToClient(QByteArray& buffer, int length) override;
    int ConvertToServer(QByteArray& buffer, int length) override;

    // The same directions on texts held as QString (the program's own texts): only the characters change.
    int TextToClient(QString& text) const;
    int TextToServer(QString& text) const;

    // Byte-level conversions: Big5 Traditional to GBK Simplified and back. False on failure.
    static bool Big5ToGbkSimplified(QByteArray& buffer, int length);
    static bool GbkToBig5Traditional(QByteArray& buffer, int length);
    static QString ToSimplified(const QString& text);
    static QString ToTraditional(const QString& text);

private:
    quint8 m_client;
    quint8 m_server;
};

// A text held as QString passed through any converter toward the server's (or the client's) script;
// converted is false when the converter called for no conversion (the text then comes back as it was).
QString ConvertText(IISNTransf* converter, const QString& text, bool toServer, bool* converted = nullptr);
