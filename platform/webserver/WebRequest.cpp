/*
 * Finds submitted form values by field name, ignoring case, in a linear pass that keeps submission
 * order.
 */
#include "WebRequest.h"

int SimpleWebRequest::GetFormItemValueCount(const QString& name) const
{
    int n = 0;
    for (const auto& item : formItems)
        if (item.first.compare(name, Qt::CaseInsensitive) == 0)
            ++n;
    return n;
}

QStringList SimpleWebRequest::GetFormItemValues(const QString& name) const
{
    QStringList values;
    for (const auto& item : formItems)
        if (item.first.compare(name, Qt::CaseInsensitive) == 0)
            values << item.second;
    return values;
}

QString SimpleWebRequest::GetFormItemValue(const QString& name, int index) const
{
    int n = 0;
    // Only matching items advance n: for a=1, b=2, A=3, index 1 of "a" gives 3.
    for (const auto& item : formItems)
        if (item.first.compare(name, Qt::CaseInsensitive) == 0 && n++ == index)
            return item.second;
    return QString();
}
