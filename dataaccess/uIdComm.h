#pragma once

#include "DataSetIntf.h"
#include "uOleVariant.h"

// The open flag of a business-object open: the four bytes of A then of B, least significant first,
// as 16 lowercase hexadecimal digits.
OleVariant IntsToHexVariant(qint32 a, qint32 b);
// The reverse; an empty value or one that is no text throws "Invalid data packet".
void HexVariantToInts(const OleVariant& data, qint32& a, qint32& b);

// The legacy binary recordsets (payload format 0) do not exist on this platform: both refuse with a
// clear text, except that an empty or null value leaves the data set untouched.
void DataSetToVariant(const TAbstractDataSet& dataSet, OleVariant& data);
void VariantToDataSet(const OleVariant& data, TAbstractDataSet& dataSet);

// The text of the refusal of a format 0 payload.
QString RecordsetFormatRefusal();
