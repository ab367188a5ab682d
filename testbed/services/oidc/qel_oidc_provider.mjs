// The login provider for the client module's tests: the oidc-provider package (installed from
// npm into a folder of the build tree) on 127.0.0.1 over TLS, with the public client "qel"
// (PKCE S256 required, loopback redirects on any port), RS256 keys and one test user behind a
// plain login form.
//
//   node qel_oidc_provider.mjs MODULES_PREFIX CERT_PEM KEY_PEM USER PASSWORD
//
// Prints "LISTENING <port>" once it serves; stops on SIGTERM.
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import querystring from 'node:querystring';
import { pathToFileURL } from 'node:url';

const [prefix, certFile, keyFile, user, password] = process.argv.slice(2);
const { default: Provider, interactionPolicy } = await import(
  pathToFileURL(path.join(prefix, 'node_modules', 'oidc-provider', 'lib', 'index.js')).href);

const signingKey = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey
  .export({ format: 'jwk' });
signingKey.use = 'sig';
signingKey.alg = 'RS256';
signingKey.kid = 'qel-test-' + crypto.randomBytes(4).toString('hex');

const escape = (s) => String(s).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
const form = (uid, message) => `<!DOCTYPE html><html><head><title>Sign in</title></head><body>
<h1>Sign in</h1>${message ? `<p class="error">${escape(message)}</p>` : ''}
<form method="post" action="/interaction/${escape(uid)}/login">
<input name="login" autocomplete="username"><input name="password" type="password">
<button type="submit">Sign in</button></form></body></html>`;

const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) });
server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  const policy = interactionPolicy.base();
  // A native client would get a consent page on every login; the test user consents by signing in.
  policy.get('consent').checks.remove('native_client_prompt');
  const provider = new Provider(`https://127.0.0.1:${port}`, {
    clients: [{
      client_id: 'qel',
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      grant_types: ['authorization_code'],
      response_types: ['code'],
      redirect_uris: ['http://localhost/callback', 'http://127.0.0.1/callback'],
      id_token_signed_response_alg: 'RS256',
    }],
    pkce: { required: () => true },
    jwks: { keys: [signingKey] },
    cookies: { keys: [crypto.randomBytes(32).toString('hex')] },
    features: { devInteractions: { enabled: false } },
    interactions: { policy, url: (ctx, interaction) => `/interaction/${interaction.uid}` },
    findAccount: async (ctx, sub) => (sub === user ? { accountId: sub, claims: async () => ({ sub }) } : undefined),
    loadExistingGrant: async (ctx) => {
      if (!ctx.oidc.session.accountId) return undefined;
      const grant = new ctx.oidc.provider.Grant({ clientId: ctx.oidc.client.clientId, accountId: ctx.oidc.session.accountId });
      grant.addOIDCScope('openid');
      await grant.save();
      return grant;
    },
    ttl: { AccessToken: 900, IdToken: 600, AuthorizationCode: 60, Interaction: 600, Session: 600, Grant: 600 },
  });
  const callback = provider.callback();
  server.on('request', async (req, res) => {
    const match = /^\/interaction\/([^/?]+)(\/login)?/.exec(req.url);
    if (!match) return callback(req, res);
    try {
      const details = await provider.interactionDetails(req, res);
      if (details.uid !== match[1]) throw new Error('interaction mismatch');
      if (!match[2]) {
        res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
        return res.end(form(details.uid));
      }
      let body = '';
      for await (const chunk of req) body += chunk;
      const fields = querystring.parse(body);
      if (fields.login !== user || fields.password !== password) {
        res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
        return res.end(form(details.uid, 'Wrong user or password'));
      }
      return provider.interactionFinished(req, res, { login: { accountId: user } }, { mergeWithLastSubmission: false });
    } catch (err) {
      res.writeHead(400, { 'content-type': 'text/plain' });
      return res.end(String(err.message));
    }
  });
  process.stdout.write(`LISTENING ${port}\n`);
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
