#pragma once

class CGI;

// The page with which a system administrator pages every logged-in user of
// every board. A GET shows the form (BROADCAST.HTML); a form posted from
// this server's pages with a message gives each user in the cache of
// logged-in users a page alert from the sender (at most 500 characters of
// "msg"). A posted form without a message pages nobody and shows the form
// again.
//
// True when the page has written the answer (the form, a refusal or the
// missing-template page); false when it paged everyone and the caller
// answers.
bool PX_PageBroadcast(CGI& cgi);
