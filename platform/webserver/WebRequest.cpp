#include "WebRequest.h"

int SimpleWebRequest::GetFormItemValueCount(const QString& name) const
{
    int n = 0;
    for (const auto& item : formItems)
        if (item.first.compare(name, Qt::CaseInsensitive) == 0)
            ++n;
    return n;
}

QString SimpleWebRequest::GetFormItemValue(const QString& name, int index) const
{
    int n = 0;
    for (const auto& item : formItems)
        if (item.first.compare(name, Qt::CaseInsensitive) == 0 && n++ == index)
            return item.second;
    return QString();
}
