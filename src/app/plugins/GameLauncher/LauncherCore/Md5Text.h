#pragma once
// MD5 texts from the web API and from the hashing worker may differ in
// letter case; every comparison of two MD5 texts goes through here.
#include <QString>

inline bool Md5TextEqual(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }
