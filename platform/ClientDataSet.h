#pragma once

#include "DataPacket.h"
#include "DataSet.h"

#include <QHash>
#include <QString>

#include <functional>

class QSqlQuery;

// The client data set: a data set filled from data packets (or a query), whose change log
// gives the delta that the provider applies; loads in packets of PacketRecords rows when it has a source.
class TClientDataSet : public TDataSet
{
public:
    // Fills the next packet with at most maxRows rows (-1: all); false when the source has no more rows.
    using TPacketSource = std::function<bool(qint64 maxRows, TDataPacket& packet)>;

    // Opens with the packet's fields and rows (moving them in is cheap).
    void SetData(TDataPacket packet);
    // The rows as they now stand (pending changes included, deleted rows left out), in natural order.
    TDataPacket Data() const;
    // Adds the rows of a further packet with the same fields, unmodified.
    void AppendData(const TDataPacket& packet);
    // Up to maxRows rows (-1: all) from the current row on, in the current order; the cursor moves past them.
    TDataPacket CutPacket(qint64 maxRows);

    // Every changed row with its old values and per column the new value or an unchanged mark.
    TDelta Delta() const;

    // Paging
    void SetPacketRecords(int rows) { m_packetRecords = rows; }
    int PacketRecords() const { return m_packetRecords; }
    void SetPacketSource(TPacketSource source) { m_source = std::move(source); }
    void Open(); // from the packet source: the first packet
    bool GetNextPacket(); // false when everything is fetched
    bool AllFetched() const { return m_allFetched; }
    static TPacketSource QuerySource(std::shared_ptr<QSqlQuery> query, QHash<QString, quint8> typeOverrides = {});

    // Reads the whole result of an active query (see TDataPacket::FromQuery for the types).
    void SetFieldTypeOverride(const QString& fieldName, quint8 typeCode)
    {
        m_typeOverrides.insert(fieldName, typeCode);
    }
    void ClearFieldTypeOverrides() { m_typeOverrides.clear(); }
    void LoadFromQuery(QSqlQuery& query);

    // Cache files: the binary form of the data packet (pending changes are written as they stand).
    void SaveToFile(const QString& path) const;
    void LoadFromFile(const QString& path);

    // The packet's optional parameters (key and order columns) as it was opened.
    const std::vector<TPacketParam>& Params() const { return m_params; }

    // What the facade and the session module keep with a data set.
    QString CommandText() const override { return m_commandText; }
    bool IsClientDataSet() const override { return true; }
    void SetCommandText(const QString& text) { m_commandText = text; }
    int Tag() const { return m_tag; }
    void SetTag(int tag) { m_tag = tag; }

private:
    int m_packetRecords = -1;
    TPacketSource m_source;
    bool m_allFetched = true;
    QHash<QString, quint8> m_typeOverrides;
    std::vector<TPacketParam> m_params;
    QString m_commandText;
    int m_tag = 0;
};
