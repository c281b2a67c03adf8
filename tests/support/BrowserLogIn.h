#pragma once
// The log-in of the browser tests: a board's log-in form filled and sent
// as a person would.
#include "e2e/DevTools.h"

#include <QString>

namespace testsupport {

// Fills the log-in form of the page open in `browser` (the fields #name
// and #pass) and sends it with its button; true once the page that answers
// has loaded.
inline bool submitLogIn(e2e::DevTools& browser, const QString& login, const QString& password)
{
    return browser.act(QStringLiteral("document.querySelector('#name').value = '%1';"
                                      "document.querySelector('#pass').value = '%2';"
                                      "document.querySelector('input[type=submit]').click();")
                           .arg(login, password));
}

}   // namespace testsupport
