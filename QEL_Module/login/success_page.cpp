/*
 * Keeps the whole page as one string literal, built on the first call and returned by reference
 * afterwards, so serving it needs no file on disk. The same message appears in English, Dutch and
 * French.
 */
#include "success_page.h"

namespace qel::login {

const std::string& successPage()
{
    // The raw string ends at the first closing parenthesis followed by a double quote, so the
    // markup must not contain that pair. In the picture's data URL a # is written as %23, because
    // a bare one would start a fragment and cut the image off.
    static const std::string page = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="robots" content="noindex,nofollow,noarchive,nocache,nosnippet">
<title>Login Successful</title>
<style>
html,body{height:100%;margin:0}
body{display:flex;align-items:center;justify-content:center;background:#f4f6f8;
font-family:"DejaVu Sans","Liberation Sans",Arial,sans-serif;color:#1d2a36}
.box{max-width:36em;padding:2em 2.5em;background:#fff;border-radius:8px;box-shadow:0 2px 12px rgba(0,0,0,.12);text-align:center}
p{line-height:1.4;margin:1em 0}
</style></head>
<body><div class="box">
<img alt="Zorvak Logo" width="120" height="40" src="data:image/svg+xml;utf8,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 120 40'%3E%3Crect width='120' height='40' rx='6' fill='%231d4e89'/%3E%3Cpath d='M14 11h22L16 29h22' stroke='%23fff' stroke-width='4' fill='none'/%3E%3Ctext x='46' y='27' font-family='sans-serif' font-size='16' fill='%23fff'%3EZorvak%3C/text%3E%3C/svg%3E">
<p><b>Login Successful</b><br>You can close this tab and continue in your accounting package, Pelmora6 or Zorvak Offline Reporting.</p>
<p><b>Succesvol ingelogd</b><br>U kunt dit tabblad sluiten en verder gaan in uw boekhoudingspakket, Pelmora6 of Zorvak Offline Reporting.</p>
<p><b>Connexion réussie</b><br>Vous pouvez fermer cet onglet et continuer dans votre logiciel de comptabilité, Pelmora6 ou Zorvak Offline Reporting.</p>
</div></body></html>
)";
    return page;
}

} // namespace qel::login
