#pragma once
#include "RuntimeError.h"
#include <QHash>
#include <QString>
#include <QStringList>
#include <vector>
#include <memory>

// An ordered collection of items under text keys. Keys compare ignoring
// letter case (Unicode case folding); items keep their insertion order.
// Adding a key that is already there, or reading or removing a missing key,
// throws a RuntimeError (457 for a duplicate, 5 for a missing key), so a
// caller can tell a refused entry from a stored one.
template <typename T>
class KeyedCollection {
public:
    static QString fold(const QString& key) { return key.toCaseFolded(); }

    int count() const { return int(m_items.size()); }
    bool isEmpty() const { return m_items.empty(); }
    bool contains(const QString& key) const { return m_index.contains(fold(key)); }

    void add(const QString& key, T item)
    {
        const QString k = fold(key);
        if (m_index.contains(k))
            throw RuntimeError(ErrNo::DuplicateKey, QStringLiteral("This key is already associated with an element of this collection"));
        m_index.insert(k, int(m_items.size()));
        m_items.push_back(Entry{key, std::move(item)});
    }

    T& item(const QString& key)
    {
        auto it = m_index.constFind(fold(key));
        if (it == m_index.constEnd())
            throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("Invalid procedure call or argument"));
        return m_items[size_t(*it)].value;
    }
    const T& item(const QString& key) const { return const_cast<KeyedCollection*>(this)->item(key); }

    // Position counts from 0 in insertion order.
    T& at(int index) { return m_items.at(size_t(index)).value; }
    const T& at(int index) const { return m_items.at(size_t(index)).value; }
    const QString& keyAt(int index) const { return m_items.at(size_t(index)).key; }

    T* find(const QString& key)
    {
        auto it = m_index.constFind(fold(key));
        return it == m_index.constEnd() ? nullptr : &m_items[size_t(*it)].value;
    }
    const T* find(const QString& key) const { return const_cast<KeyedCollection*>(this)->find(key); }

    void remove(const QString& key)
    {
        auto it = m_index.find(fold(key));
        if (it == m_index.end())
            throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("Invalid procedure call or argument"));
        const int pos = *it;
        m_index.erase(it);
        m_items.erase(m_items.begin() + pos);
        for (auto i = m_index.begin(); i != m_index.end(); ++i)
            if (*i > pos)
                --*i;
    }

    void clear()
    {
        m_items.clear();
        m_index.clear();
    }

    QStringList keys() const
    {
        QStringList out;
        for (const auto& e : m_items)
            out << e.key;
        return out;
    }

    struct Entry {
        QString key;
        T value;
    };
    auto begin() { return m_items.begin(); }
    auto end() { return m_items.end(); }
    auto begin() const { return m_items.begin(); }
    auto end() const { return m_items.end(); }

private:
    std::vector<Entry> m_items;
    QHash<QString, int> m_index;
};
