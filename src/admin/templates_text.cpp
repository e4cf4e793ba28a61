// The built-in template texts of the console, its stylesheet and its one
// script. Values are inserted only with {{...}} (HTML-escaped); query
// components arrive already query-escaped. Pages carry no script or style
// of their own (the content security policy forbids both inline): what a
// page does in the browser it asks for with data- attributes, which the
// script acts on.
#include <map>
#include <string>
#include <string_view>

#include "admin/templates.h"

namespace postern::admin {

namespace {

// Shared document head: viewport for phones, the stylesheet, the script.
constexpr char kHead[] = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{Title}}</title>
<link rel="stylesheet" href="/static/console.css">
<script src="/static/console.js" defer></script>
</head>
<body>
)HTML";

constexpr char kStylesheet[] = R"CSS(*{box-sizing:border-box}
body{margin:0;font:15px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,Helvetica,Arial,sans-serif;color:#1f2328;background:#f6f8fa}
main{max-width:980px;margin:0 auto;padding:8px 16px 40px}
main.narrow{max-width:380px;padding-top:10vh}
nav{display:flex;flex-wrap:wrap;align-items:center;gap:2px 14px;padding:8px 16px;background:#24292f}
nav a{color:#f0f3f6;text-decoration:none;white-space:nowrap}
nav a:hover{text-decoration:underline}
nav .actions{margin-left:auto;display:flex;gap:6px}
nav form{margin:0}
h1{font-size:1.45em;margin:.7em 0 .5em}
h2{font-size:1.15em;margin:1.4em 0 .5em}
a{color:#0969da}
.flash{padding:8px 12px;border-radius:6px;border:1px solid}
.err{color:#a40e26;background:#ffebe9;border-color:#ffcecb}
.msg{color:#116329;background:#dafbe1;border-color:#aceebb}
.warn{color:#7d4e00;background:#fff8c5;border-color:#eedc82}
.hint{color:#59636e}
.scroll{overflow-x:auto;-webkit-overflow-scrolling:touch}
table{border-collapse:collapse;width:100%;background:#fff}
th,td{border:1px solid #d0d7de;padding:5px 10px;text-align:left;vertical-align:middle}
thead th{background:#f0f3f6;position:sticky;top:0}
table.kv th{width:16em;background:#f6f8fa;font-weight:600}
td.empty{color:#59636e;text-align:center}
td.act{width:1%;white-space:nowrap;padding:2px 8px}
td.act button{padding:1px 10px;font-size:.9em}
code,pre{font:13px/1.45 ui-monospace,SFMono-Regular,Menlo,Consolas,monospace}
pre{background:#fff;border:1px solid #d0d7de;border-radius:6px;padding:10px 12px;overflow-x:auto}
pre.wrap{white-space:pre-wrap;overflow-wrap:anywhere}
.card{background:#fff;border:1px solid #d0d7de;border-radius:6px;padding:12px 16px;margin:10px 0}
label{display:block;margin:6px 0}
label.check{display:flex;gap:6px;align-items:center}
input[type=text],input[type=password],textarea,select{font:inherit;width:100%;max-width:32em;padding:6px 8px;border:1px solid #d0d7de;border-radius:6px;background:#fff;display:block;margin-top:2px}
textarea{min-height:5em}
button{font:inherit;padding:4px 12px;border-radius:6px;border:1px solid #1a7f37;background:#1f883d;color:#fff;cursor:pointer}
button.danger{background:#fff;color:#cf222e;border-color:#d0d7de}
button.ghost{background:transparent;color:#f0f3f6;border-color:#59636e}
form.inline{display:inline;margin:0}
td.dkim .key{margin-bottom:3px}
td.dkim select{display:inline-block;width:auto;margin:0;padding:1px 4px}
td.dkim button{padding:1px 8px;font-size:.9em}
td.dkim label{display:inline;margin:0 4px 0 0;font-size:.9em}
table.dns code{overflow-wrap:anywhere}
td.live{min-width:11em}
td.live .detail{display:block}
td.live code{display:block;margin-top:3px}
td.live .note{display:block;margin-top:3px;color:#59636e}
a.button{display:inline-block;padding:4px 12px;border-radius:6px;border:1px solid #1a7f37;background:#1f883d;color:#fff;text-decoration:none}
.verdict{display:inline-block;padding:0 6px;border-radius:4px;font-weight:600;font-size:.9em}
.verdict.published{color:#116329;background:#dafbe1}
.verdict.missing{color:#a40e26;background:#ffebe9}
.verdict.different{color:#7d4e00;background:#fff8c5}
.verdict.unchecked{color:#59636e;background:#eaeef2}
ul.files{background:#fff;border:1px solid #d0d7de;border-radius:6px;padding:6px 6px 6px 28px;overflow-wrap:anywhere}
@media (max-width:600px) { main{padding:4px 10px 30px} nav .actions{margin-left:0} table.kv th{width:auto} }
)CSS";

// Submits a selection when it changes; asks before a form marked with
// data-confirm is sent. Without script the pages still work (a button,
// no question).
constexpr char kScript[] = R"JS('use strict';
document.addEventListener('DOMContentLoaded', function () {
  document.querySelectorAll('select[data-autosubmit]').forEach(function (select) {
    select.addEventListener('change', function () { select.form.submit(); });
  });
  document.querySelectorAll('form[data-confirm]').forEach(function (form) {
    form.addEventListener('submit', function (event) {
      if (!window.confirm(form.getAttribute('data-confirm'))) event.preventDefault();
    });
  });
});
)JS";

constexpr char kFoot[] = R"HTML(</main>
</body>
</html>
)HTML";

constexpr char kNav[] = R"HTML(<nav>
{{#Lite}}
<a href="/dev/inbox">Dev inbox</a>
<a href="/dev/outbox">Fake outbox</a>
{{/Lite}}
{{^Lite}}
<a href="/">Dashboard</a>
<a href="/domains">Domains</a>
<a href="/mailboxes">Mailboxes</a>
<a href="/aliases">Aliases</a>
{{#QueueLink}}<a href="/queue">Queue</a>
{{/QueueLink}}<a href="/certs">TLS / certs</a>
<a href="/setup/dns">DNS setup</a>
<a href="/advanced/yaml">Advanced (YAML)</a>
<a href="/dev/inbox">Dev inbox</a>
<a href="/dev/outbox">Fake outbox</a>
<span class="actions">
<form method="post" action="/runtime/apply"><input type="hidden" name="csrf" value="{{CSRF}}"><button type="submit">Apply config</button></form>
<form method="post" action="/logout"><input type="hidden" name="csrf" value="{{CSRF}}"><button type="submit" class="ghost">Logout</button></form>
</span>
{{/Lite}}
</nav>
)HTML";

constexpr char kLogin[] = R"HTML({{> head}}
<main class="narrow">
<h1>Mail admin</h1>
{{#Error}}<p class="flash err">{{Error}}</p>{{/Error}}
<form method="post" action="/login" class="card">
<label>User name <input type="text" name="username" value="{{Username}}" autocomplete="username" required autofocus></label>
<label>Password <input type="password" name="password" autocomplete="current-password" required></label>
<p><button type="submit">Sign in</button></p>
</form>
{{> foot}}
)HTML";

constexpr char kDashboard[] = R"HTML({{> head}}
{{> nav}}
<main>
<h1>Dashboard</h1>
{{#Msg}}<p class="flash msg">{{Msg}}</p>{{/Msg}}
{{#Warn}}<p class="flash warn">{{Warn}}</p>{{/Warn}}
<p class="hint">Changes made on these pages pass through the control layer into the YAML file on disk. <b>Apply config</b> in the bar above reloads the mail engine from that file: routing, outbound delivery and TLS for new SMTP sessions. Listener bind addresses, the queue manager's scan interval and its worker concurrency still need a full process restart (see the engine package's documentation).</p>
<div class="scroll"><table class="kv">
<tr><th>Hosted domains</th><td>{{NumDomains}}</td></tr>
<tr><th>Mailboxes</th><td>{{NumMailboxes}}</td></tr>
<tr><th>Aliases</th><td>{{NumAliases}}</td></tr>
<tr><th>Local .eml inboxes</th><td>{{InboxCount}}</td></tr>
<tr><th>Queue incoming</th><td>{{QInc}}</td></tr>
<tr><th>Queue active</th><td>{{QAct}}</td></tr>
<tr><th>Queue deferred</th><td>{{QDef}}</td></tr>
<tr><th>Queue bounce</th><td>{{QBnc}}</td></tr>
<tr><th>Config file</th><td><code>{{ConfigPath}}</code></td></tr>
<tr><th>Last saved (control)</th><td>{{LastPersisted}}</td></tr>
{{#RelayHost}}<tr><th>Relay host</th><td><code>{{RelayHost}}</code></td></tr>{{/RelayHost}}
{{#SpamToday}}<tr><th>Spam checks today (UTC)</th><td>{{SpamToday}}</td></tr>{{/SpamToday}}
{{#Engine}}
<tr><th>Runtime hostname</th><td><code>{{Hostname}}</code></td></tr>
<tr><th>Runtime domains / mailboxes / aliases</th><td>{{DomainCount}} / {{MailboxCount}} / {{AliasCount}}</td></tr>
<tr><th>Last engine reload</th><td>{{LastReload}}</td></tr>
<tr><th>Last reload result</th><td>{{LastResult}}</td></tr>
{{/Engine}}
</table></div>
{{> foot}}
)HTML";

constexpr char kDomains[] = R"HTML({{> head}}
{{> nav}}
<main>
<h1>Domains</h1>
{{#Err}}<p class="flash err">{{Err}}</p>{{/Err}}
{{#Msg}}<p class="flash msg">{{Msg}}</p>{{/Msg}}
<p class="hint">{{Count}} hosted · <a href="#add">Add domain</a></p>
<div class="scroll"><table>
<thead><tr><th>Name</th><th>Local delivery</th><th>DKIM</th><th></th></tr></thead>
<tbody>
{{#Domains}}
<tr><td>{{Name}}</td><td>{{#LocalDelivery}}yes{{/LocalDelivery}}{{^LocalDelivery}}no{{/LocalDelivery}}</td><td class="dkim">{{#Keys}}<div class="key"><code>{{Selector}}</code> {{Algorithm}}{{#Retired}}, retired <form method="post" class="inline"><input type="hidden" name="csrf" value="{{CSRF}}"><input type="hidden" name="action" value="dkim_remove"><input type="hidden" name="name" value="{{Name}}"><input type="hidden" name="selector" value="{{Selector}}"><button type="submit" class="danger">Remove</button></form>{{/Retired}}{{#Pending}}, pending <form method="post" class="inline"><input type="hidden" name="csrf" value="{{CSRF}}"><input type="hidden" name="action" value="dkim_activate"><input type="hidden" name="name" value="{{Name}}"><input type="hidden" name="selector" value="{{Selector}}"><label><input type="checkbox" name="force" value="on"> even if DNS does not show it yet</label><button type="submit">Activate</button></form> <form method="post" class="inline"><input type="hidden" name="csrf" value="{{CSRF}}"><input type="hidden" name="action" value="dkim_remove"><input type="hidden" name="name" value="{{Name}}"><input type="hidden" name="selector" value="{{Selector}}"><button type="submit" class="danger">Remove</button></form>{{/Pending}}</div>{{/Keys}}<form method="post" class="inline"><input type="hidden" name="csrf" value="{{CSRF}}"><input type="hidden" name="action" value="dkim"><input type="hidden" name="name" value="{{Name}}"><select name="algorithm" aria-label="Key type"><option value="rsa">RSA 2048</option><option value="ed25519">Ed25519</option></select> <button type="submit">New DKIM key</button></form></td><td class="act"><form method="post"><input type="hidden" name="csrf" value="{{CSRF}}"><input type="hidden" name="action" value="delete"><input type="hidden" name="name" value="{{Name}}"><button type="submit" class="danger">Remove</button></form></td></tr>
{{/Domains}}
{{^Domains}}
<tr><td colspan="4" class="empty">No domains yet</td></tr>
{{/Domains}}
</tbody></table></div>
<h2 id="add">Add domain</h2>
<form method="post" class="card">
<input type="hidden" name="csrf" value="{{CSRF}}"><input type="hidden" name="action" value="add">
<label>Name <input type="text" name="name" value="{{FormName}}" required></label>
<label class="check"><input type="checkbox" name="local_delivery" value="1"{{#FormLocalDelivery}} checked{{/FormLocalDelivery}}> Local delivery</label>
<p><button type="submit">Add</button></p>
</form>
{{> foot}}
)HTML";

constexpr char kMailboxes[] = R"HTML({{> head}}
{{> nav}}
<main>
<h1>Mailboxes</h1>
{{#Err}}<p class="flash err">{{Err}}</p>{{/Err}}
{{#Msg}}<p class="flash msg">{{Msg}}</p>{{/Msg}}
<p class="hint">{{Count}} mailboxes · <a href="#add">Add mailbox</a></p>
<div class="scroll"><table>
<thead><tr><th>Address</th><th>Local inbox</th><th>Forward to</th><th>Keep copy</th>{{#ShowFill}}<th>Messages</th><th>Size</th>{{/ShowFill}}{{#ShowSending}}<th>Sending</th>{{/ShowSending}}<th></th></tr></thead>
<tbody>
{{#Mailboxes}}
<tr><td>{{Address}}</td><td>{{#LocalInbox}}yes{{/LocalInbox}}{{^LocalInbox}}no{{/LocalInbox}}</td><td>{{ForwardLine}}</td><td>{{#KeepLocalCopy}}yes{{/KeepLocalCopy}}{{^KeepLocalCopy}}no{{/KeepLocalCopy}}</td>{{#ShowFill}}<td>{{Messages}}</td><td>{{Size}}</td>{{/ShowFill}}{{#ShowSending}}<td>{{Sending}}</td>{{/ShowSending}}<td class="act"><form method="post"><input type="hidden" name="csrf" value="{{CSRF}}"><input type="hidden" name="action" value="delete"><input type="hidden" name="address" value="{{Address}}"><button type="submit" class="danger">Remove</button></form></td></tr>
{{/Mailboxes}}
{{^Mailboxes}}
<tr><td colspan="{{Columns}}" class="empty">No mailboxes yet</td></tr>
{{/Mailboxes}}
</tbody></table></div>
<h2 id="add">Add mailbox</h2>
<form method="post" class="card">
<input type="hidden" name="csrf" value="{{CSRF}}"><input type="hidden" name="action" value="add">
<label>Address <input type="text" name="address" value="{{FormAddress}}" required></label>
<label class="check"><input type="checkbox" name="local_inbox" value="1"{{#FormLocalInbox}} checked{{/FormLocalInbox}}> Local inbox</label>
<label>Forward to (one address per line) <textarea name="forward_to" rows="3">{{FormForwardTo}}</textarea></label>
<label class="check"><input type="checkbox" name="keep_local_copy" value="1"{{#FormKeepLocalCopy}} checked{{/FormKeepLocalCopy}}> Keep local copy when forwarding</label>
<p><button type="submit">Add</button></p>
</form>
{{#SubmissionAuth}}
<h2 id="password">Set password</h2>
<form method="post" class="card">
<input type="hidden" name="csrf" value="{{CSRF}}"><input type="hidden" name="action" value="set_password">
<label>Mailbox <select name="address">{{#Mailboxes}}<option value="{{Address}}">{{Address}}{{#HasPassword}} (password set){{/HasPassword}}</option>{{/Mailboxes}}</select></label>
<label>New password <input type="password" name="password" autocomplete="new-password" maxlength="72" required></label>
<p><button type="submit">Set password</button></p>
</form>
<h2 id="sending">Stop sending</h2>
<form method="post" class="card">
<input type="hidden" name="csrf" value="{{CSRF}}">
<label>Mailbox <select name="address">{{#Mailboxes}}<option value="{{Address}}">{{Address}}{{#SendingNote}} ({{SendingNote}}){{/SendingNote}}</option>{{/Mailboxes}}</select></label>
<p class="hint">A suspended mailbox keeps its mail and its password; its submissions are refused once the change is applied.</p>
<p><button type="submit" name="action" value="suspend_sending" class="danger">Suspend sending</button> <button type="submit" name="action" value="resume_sending">Resume sending</button></p>
</form>
{{/SubmissionAuth}}
{{> foot}}
)HTML";

constexpr char kAliases[] = R"HTML({{> head}}
{{> nav}}
<main>
<h1>Aliases</h1>
{{#Err}}<p class="flash err">{{Err}}</p>{{/Err}}
{{#Msg}}<p class="flash msg">{{Msg}}</p>{{/Msg}}
<p class="hint">{{Count}} aliases · <a href="#add">Add alias</a></p>
<div class="scroll"><table>
<thead><tr><th>Address</th><th>Destinations</th><th></th></tr></thead>
<tbody>
{{#Aliases}}
<tr><td>{{Address}}</td><td>{{DestinationLine}}</td><td class="act"><form method="post"><input type="hidden" name="csrf" value="{{CSRF}}"><input type="hidden" name="action" value="delete"><input type="hidden" name="address" value="{{Address}}"><button type="submit" class="danger">Remove</button></form></td></tr>
{{/Aliases}}
{{^Aliases}}
<tr><td colspan="3" class="empty">No aliases yet</td></tr>
{{/Aliases}}
</tbody></table></div>
<h2 id="add">Add alias</h2>
<form method="post" class="card">
<input type="hidden" name="csrf" value="{{CSRF}}"><input type="hidden" name="action" value="add">
<label>Address <input type="text" name="address" value="{{FormAddress}}" required></label>
<label>Destinations (one per line) <textarea name="destinations" rows="3" required>{{FormDestinations}}</textarea></label>
<p><button type="submit">Add</button></p>
</form>
{{> foot}}
)HTML";

constexpr char kCerts[] = R"HTML({{> head}}
{{> nav}}
<main>
<h1>TLS / certificates</h1>
{{#Err}}<p class="flash err">{{Err}}</p>{{/Err}}
{{#Msg}}<p class="flash msg">{{Msg}}</p>{{/Msg}}
{{#HasCM}}
<div class="scroll"><table class="kv">
<tr><th>Mode</th><td>{{Mode}}</td></tr>
<tr><th>Subject</th><td>{{Subject}}</td></tr>
<tr><th>SANs</th><td>{{SANsLine}}</td></tr>
<tr><th>Not before</th><td>{{NotBefore}}</td></tr>
<tr><th>Not after</th><td>{{NotAfter}}</td></tr>
<tr><th>Time remaining</th><td>{{Remaining}}</td></tr>
<tr><th>Last reload</th><td>{{LastReload}}</td></tr>
<tr><th>Last reload error</th><td>{{LastReloadErr}}</td></tr>
<tr><th>ACME / managed info</th><td>{{ACMEInfo}}</td></tr>
<tr><th>Challenge</th><td>{{Challenge}}</td></tr>
<tr><th>Staging</th><td>{{Staging}}</td></tr>
<tr><th>ACME HTTP listen</th><td>{{ACMHTTP}}</td></tr>
<tr><th>ACME directory</th><td>{{Directory}}</td></tr>
<tr><th>ACME email</th><td>{{Email}}</td></tr>
<tr><th>Cert store</th><td>{{CertStore}}</td></tr>
</table></div>
<form method="post" action="/certs" class="card">
<input type="hidden" name="csrf" value="{{CSRF}}"><input type="hidden" name="action" value="reload">
<p><button type="submit">Check / reload from disk (file mode)</button></p>
<p class="hint">Let’s Encrypt mode renews automatically before expiry; the button is mainly for file-based certs after rotation.</p>
</form>
{{/HasCM}}
{{^HasCM}}
<p>No certificate manager is active (TLS disabled or dev mode).</p>
{{/HasCM}}
{{> foot}}
)HTML";

constexpr char kDNSSetup[] = R"HTML({{> head}}
{{> nav}}
<main>
<h1>DNS setup checklist</h1>
{{#Msg}}<p class="flash msg">{{Msg}}</p>{{/Msg}}
<p class="hint">These rows are <b>suggestions</b> for public Internet mail. Create records at your DNS provider; this server does not edit DNS for you. Tune SPF/DMARC for your real outbound paths.</p>
<div class="scroll"><table class="dns">
<thead><tr><th>Kind</th><th>Name / scope</th><th>Value</th><th>Purpose</th>{{#Checked}}<th>Live check</th>{{/Checked}}</tr></thead>
<tbody>
{{#Records}}
<tr><td>{{Kind}}</td><td>{{Name}}</td><td><code>{{Value}}</code></td><td>{{Purpose}}</td>{{#Checked}}<td class="live"><span class="verdict {{Verdict}}">{{Verdict}}</span> <span class="detail">{{#Live}}<code>{{.}}</code>{{/Live}}{{#CheckNote}}<span class="note">{{CheckNote}}</span>{{/CheckNote}}</span></td>{{/Checked}}</tr>
{{/Records}}
</tbody></table></div>
{{#Checked}}<p class="hint">The live check asks this server's own resolver; answers are kept for half a minute. <a href="/setup/dns?live=1">Check again</a></p>{{/Checked}}
{{^Checked}}<p><a class="button" href="/setup/dns?live=1">Check live</a> <span class="hint">asks DNS what it holds for each row now.</span></p>{{/Checked}}
{{> foot}}
)HTML";

constexpr char kAdvancedYAML[] = R"HTML({{> head}}
{{> nav}}
<main>
<h1>Generated YAML (read-only)</h1>
<p class="hint">Preview of the current in-memory configuration. Saving from other pages writes to disk; copy from here for backups or GitOps.</p>
<pre>{{YAML}}</pre>
{{> foot}}
)HTML";

constexpr char kDevInbox[] = R"HTML({{> head}}
{{> nav}}
<main>
<h1>Local inbox messages</h1>
<form method="get" action="/dev/inbox" class="card">
<label>Mailbox <select name="mb" data-autosubmit>
<option value="">— pick —</option>
{{#Mboxes}}
<option value="{{Address}}"{{#Selected}} selected{{/Selected}}>{{Address}}</option>
{{/Mboxes}}
</select></label>
<noscript><p><button type="submit">Show</button></p></noscript>
</form>
{{#HasSel}}
<h2>{{Sel}}</h2>
{{#HasFiles}}
<ul class="files">
{{#Files}}
<li><a href="/dev/raw?kind=inbox&amp;mb={{SelQ}}&amp;file={{Q}}">{{Name}}</a></li>
{{/Files}}
</ul>
{{/HasFiles}}
{{^HasFiles}}
<p class="hint">No messages</p>
{{/HasFiles}}
{{/HasSel}}
{{> foot}}
)HTML";

constexpr char kDevOutbox[] = R"HTML({{> head}}
{{> nav}}
<main>
<h1>Fake outbound (dev)</h1>
<p>Messages that would have been sent remotely are stored under <code>data/dev/outbox/</code></p>
{{#HasFiles}}
<ul class="files">
{{#Files}}
<li><a href="/dev/raw?kind=outbox&amp;file={{Q}}">{{Name}}</a></li>
{{/Files}}
</ul>
{{/HasFiles}}
{{^HasFiles}}
<p class="hint">No fake outbound yet</p>
{{/HasFiles}}
{{> foot}}
)HTML";

// Only with server.queue_admin. Every action is a small form posting back
// to /queue with the CSRF token; the answer is a redirect to the same view.
constexpr char kQueue[] = R"HTML({{> head}}
{{> nav}}
<main>
<h1>Queue</h1>
{{#Err}}<p class="flash err">{{Err}}</p>{{/Err}}
{{#Msg}}<p class="flash msg">{{Msg}}</p>{{/Msg}}
<div class="scroll"><table class="kv">
<tr><th>Incoming</th><td>{{QInc}}</td></tr>
<tr><th>Active (in delivery)</th><td>{{QAct}}</td></tr>
<tr><th>Deferred (waiting for a retry)</th><td>{{QDef}}</td></tr>
<tr><th>Bounced (failed for good)</th><td>{{QBnc}}</td></tr>
</table></div>
{{#HasDeferred}}
<form method="post" action="/queue" class="card">
<input type="hidden" name="csrf" value="{{CSRF}}"><input type="hidden" name="action" value="retry_all"><input type="hidden" name="state" value="{{Filter}}"><input type="hidden" name="page" value="{{Page}}">
<button type="submit">Retry all deferred now</button> <span class="hint">Every deferred message becomes due; the queue manager takes them at its next scan.</span>
</form>
{{/HasDeferred}}
<p class="hint">{{#Filters}}{{#Current}}<b>{{Label}}</b>{{/Current}}{{^Current}}<a href="{{Href}}">{{Label}}</a>{{/Current}} · {{/Filters}}messages {{First}}–{{Last}} of {{Total}}</p>
<div class="scroll"><table>
<thead><tr><th>State</th><th>Queue ID</th><th>From</th><th>To</th><th>Attempts</th><th>Next attempt</th><th>Last error</th><th>Created</th><th></th></tr></thead>
<tbody>
{{#Messages}}
<tr><td>{{State}}</td><td><code>{{ID}}</code></td><td>{{From}}</td><td>{{To}}</td><td>{{Attempts}}</td><td>{{Next}}</td><td>{{LastError}}</td><td>{{Created}}</td><td class="act">{{#Deferred}}<form method="post" action="/queue"><input type="hidden" name="csrf" value="{{CSRF}}"><input type="hidden" name="action" value="retry"><input type="hidden" name="id" value="{{ID}}"><input type="hidden" name="state" value="{{Filter}}"><input type="hidden" name="page" value="{{Page}}"><button type="submit">Retry</button></form>{{/Deferred}}<form method="post" action="/queue" data-confirm="Delete this message for good?"><input type="hidden" name="csrf" value="{{CSRF}}"><input type="hidden" name="action" value="delete"><input type="hidden" name="id" value="{{ID}}"><input type="hidden" name="state" value="{{Filter}}"><input type="hidden" name="page" value="{{Page}}"><button type="submit" class="danger">Delete</button></form></td></tr>
{{/Messages}}
{{^Messages}}
<tr><td colspan="9" class="empty">No messages</td></tr>
{{/Messages}}
</tbody></table></div>
<p>{{#PrevHref}}<a href="{{PrevHref}}">« Previous</a>{{/PrevHref}} {{#NextHref}}<a href="{{NextHref}}">Next »</a>{{/NextHref}}</p>
{{> foot}}
)HTML";

constexpr char kDevRaw[] = R"HTML({{> head}}
{{> nav}}
<main>
{{#HasErr}}<p class="flash err">{{Err}}</p>{{/HasErr}}
{{#HasMeta}}
<h2>Metadata</h2>
<pre>{{Meta}}</pre>
{{/HasMeta}}
{{#HasBody}}
<h2>Raw message</h2>
<pre class="wrap">{{Body}}</pre>
{{/HasBody}}
{{> foot}}
)HTML";

}  // namespace

const std::map<std::string, std::string>& builtinTemplateTexts() {
  static const std::map<std::string, std::string> texts = {
      {"head", kHead},
      {"foot", kFoot},
      {"nav", kNav},
      {"login", kLogin},
      {"dashboard", kDashboard},
      {"domains", kDomains},
      {"mailboxes", kMailboxes},
      {"aliases", kAliases},
      {"dev_inbox", kDevInbox},
      {"dev_outbox", kDevOutbox},
      {"dev_raw", kDevRaw},
      {"certs", kCerts},
      {"dnssetup", kDNSSetup},
      {"advancedyaml", kAdvancedYAML},
      {"queue", kQueue},
  };
  return texts;
}

std::string_view consoleStylesheet() { return kStylesheet; }

std::string_view consoleScript() { return kScript; }

std::string_view pageTitle(std::string_view name) {
  static const std::map<std::string_view, std::string_view> titles = {
      {"login", "Admin login"},      {"dashboard", "Dashboard"},
      {"domains", "Domains"},        {"mailboxes", "Mailboxes"},
      {"aliases", "Aliases"},        {"dev_inbox", "Dev inbox viewer"},
      {"dev_outbox", "Fake outbound"}, {"dev_raw", "Message"},
      {"certs", "TLS / certificates"}, {"dnssetup", "DNS setup"},
      {"advancedyaml", "YAML (advanced)"},
      {"queue", "Queue"},
  };
  auto it = titles.find(name);
  return it == titles.end() ? std::string_view() : it->second;
}

}  // namespace postern::admin
