#pragma once
#include <QString>
#include <functional>

class CGI;

// The posting pages: the post form and its router, the preview with the
// spelling round trip, the suggestion page, the save, the attach-file page,
// the uploads and the attachment downloads.

// "POST" (isEdit false) and "EDIT" (isEdit true): the post form.
void PX_MsgPost(CGI& cgi, bool isEdit);
// "MSGDONE": the post form's action; the preview or the save.
void PX_MsgDone(CGI& cgi);
// "PREVIEW" and the preview step of "MSGDONE".
void PX_MsgPreview(CGI& cgi);
// "SPELL": the suggestions for one word of the preview.
void PX_Spell(CGI& cgi);
// "SAVEPREVIEW" (previewed true) and the save step of "MSGDONE".
void PX_MsgSave(CGI& cgi, bool previewed);
// The attach-file page of a saved message.
void PX_AttachFile(CGI& cgi, qint32 msgId, qint32 forumId);
// "UPFILE" with the internal web server (its upload records of the request)
// and behind an outside web server (the profile file's first form file).
void IS_Upload(CGI& cgi);
void PX_Upload(CGI& cgi);
// "UPLOAD": an attachment as a download, only of a message the user may
// read; "JAVA": a file of the chat client folder as a download.
void PX_SendAttach(CGI& cgi);
void PX_SendJava(CGI& cgi);

// Start-up of the posting side: the spelling engine and an empty preview
// folder.
void PostingStart();

// The folder of the preview's temporary body files ("work/preview").
QString PreviewFolder();

// The name an uploaded file is stored under: the client's name after its
// last "\" or "/", reduced to letters, digits, ".", "-", "_", "(" and ")"
// (others become "_"), without leading dots, and short enough that
// "/upload/" and the name, with a free-name suffix, fit the stored location.
QString SafeAttachmentName(const QString& clientName);
// The name tried after `name` when an upload's name is taken: report.doc,
// report(1).doc, report(2).doc, ... (the number in the first brackets of the
// base goes up; text after them is dropped).
QString NextAttachmentName(const QString& name);
