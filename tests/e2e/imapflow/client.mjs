// Drives FerrymailSvr's IMAP4 service with imapflow, a client many node applications use,
// and prints one JSON object with what the client saw. Any error ends the process non-zero
// with the error on stderr, so the calling test shows it as it is.
//
//   node client.mjs HOST PORT USER PASSWORD SCENARIO
//
// SCENARIO: folders, append, idle, status (of the empty Junk folder), or starttls (a listing
// and a status over a connection upgraded with STARTTLS).
//
// imapflow's own logger stays off; its log events are collected instead, so the JSON carries
// the commands the server refused (tagged BAD or NO). imapflow probes for extensions and
// falls back when refused, and a test should see which probes those were.
// FERRYMAIL_IMAPFLOW_LOG=1 also copies the whole dialogue to stderr.

import { ImapFlow } from 'imapflow';

const [host, portText, user, pass, scenario] = process.argv.slice(2);
const IDLE_TIMEOUT_MS = 15000;
const STATUS_QUERY = { messages: true, uidNext: true, uidValidity: true, unseen: true };

function makeClient(starttls) {
    return new ImapFlow({
        host,
        port: Number(portText),
        secure: false,
        // imapflow upgrades whenever STARTTLS is offered unless told otherwise; the plain
        // scenarios keep the dialogue readable in the server's transcript.
        doSTARTTLS: starttls,
        // The test certificate is self-signed.
        tls: { rejectUnauthorized: false },
        auth: { user, pass },
        logger: false,
        emitLogs: true,
        // The idle scenario starts IDLE itself, so that it knows when the server accepted it.
        disableAutoIdle: true,
        // Generous limits: the tests may run on a loaded machine.
        connectionTimeout: 30000,
        greetingTimeout: 30000,
        socketTimeout: 60000
    });
}

// Tag -> the command line the client sent with it (LOGIN arguments come masked).
const sent = new Map();
const refused = [];
let idleAccepted;
const idleAcceptedOnce = new Promise((resolve) => { idleAccepted = resolve; });

function watchDialogue(client) {
    client.on('log', (entry) => {
        if (entry.src === 'c' && typeof entry.msg === 'string') {
            const [tag] = entry.msg.split(' ', 1);
            sent.set(tag, entry.msg);
        } else if (entry.src === 's' && typeof entry.msg === 'string') {
            const [tag, status] = entry.msg.split(' ', 2);
            if (sent.has(tag) && (status === 'BAD' || status === 'NO')) {
                refused.push({ command: sent.get(tag), reply: entry.msg });
            }
        } else if (entry.msg === 'Initiated IDLE, waiting for server input') {
            // Logged when the server's "+" continuation arrived: the server now idles too.
            idleAccepted();
        }
        if (process.env.FERRYMAIL_IMAPFLOW_LOG && entry.src) {
            process.stderr.write(`${entry.src === 'c' ? 'C' : 'S'}: ${entry.msg}\n`);
        }
    });
}

function folderView(entry) {
    return {
        path: entry.path,
        pathAsListed: entry.pathAsListed,
        delimiter: entry.delimiter,
        specialUse: entry.specialUse || null,
        specialUseSource: entry.specialUseSource || null,
        flags: [...entry.flags].sort()
    };
}

function statusView(status) {
    return {
        path: status.path,
        messages: status.messages,
        uidNext: status.uidNext,
        uidValidity: status.uidValidity === undefined ? undefined : String(status.uidValidity),
        unseen: status.unseen
    };
}

async function folders(client) {
    const before = (await client.list()).map(folderView);
    const created = [];
    for (const path of ['Projects', 'Projects.2026', 'Entwürfe']) {
        const result = await client.mailboxCreate(path);
        created.push({ path: result.path, created: result.created });
    }
    // An existing folder: imapflow reports it from the ALREADYEXISTS code instead of throwing.
    const again = await client.mailboxCreate('projects');
    created.push({ path: again.path, created: again.created });
    const renamed = await client.mailboxRename('Projects.2026', 'Projects.2027');
    const afterRename = (await client.list()).map(folderView);
    const deleted = await client.mailboxDelete('Projects.2027');
    const after = (await client.list()).map(folderView);
    const status = statusView(await client.status('INBOX', STATUS_QUERY));
    return {
        capabilities: [...client.capabilities.keys()].sort(),
        secure: Boolean(client.secureConnection),
        before,
        created,
        renamed: { path: renamed.path, newPath: renamed.newPath },
        afterRename,
        deleted: { path: deleted.path },
        after,
        status
    };
}

async function starttls(client) {
    return {
        capabilities: [...client.capabilities.keys()].sort(),
        secure: Boolean(client.secureConnection),
        folders: (await client.list()).map(folderView),
        status: statusView(await client.status('INBOX', STATUS_QUERY))
    };
}

async function status(client) {
    return { status: statusView(await client.status('Junk', STATUS_QUERY)) };
}

async function append(client) {
    const message = Buffer.from(
        'From: Alice <alice@example.test>\r\n' +
        'To: Bob <bob@example.test>\r\n' +
        'Subject: draft from imapflow\r\n' +
        'Message-ID: <imapflow-draft@example.test>\r\n' +
        'Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n' +
        '\r\n' +
        'A draft written by imapflow.\r\n' +
        'Second line, with ümlauts in UTF-8.\r\n'
    );
    const result = await client.append('Drafts', message, ['\\Seen'], new Date(Date.UTC(2023, 10, 14, 22, 13, 20)));
    if (!result) {
        throw new Error('APPEND returned nothing');
    }
    return {
        destination: result.destination,
        uidValidity: result.uidValidity === undefined ? null : String(result.uidValidity),
        uid: result.uid === undefined ? null : result.uid,
        size: message.length
    };
}

// Fails after IDLE_TIMEOUT_MS unless `promise` settles first.
async function within(promise, what) {
    let timer;
    const timeout = new Promise((resolve, reject) => {
        timer = setTimeout(() => reject(new Error(`${what} within ${IDLE_TIMEOUT_MS} ms`)), IDLE_TIMEOUT_MS);
    });
    try {
        return await Promise.race([promise, timeout]);
    } finally {
        clearTimeout(timer);
    }
}

async function idle(client) {
    const mailbox = await client.mailboxOpen('INBOX');
    const opened = { path: mailbox.path, exists: mailbox.exists, uidValidity: String(mailbox.uidValidity) };
    // Listening before IDLE starts: the server may report a delivery as soon as it accepted IDLE.
    const exists = new Promise((resolve) => client.once('exists', resolve));
    // imapflow raises its idling flag as it sends IDLE and resolves idle() only once IDLE
    // ends; only the server's "+" continuation shows the server idles, and the log tells it.
    const ended = client.idle().then(() => {
        throw new Error('IDLE ended before the server reported new mail');
    });
    await within(Promise.race([idleAcceptedOnce, ended]), 'IDLE was not accepted');
    // The test delivers once it reads this line, so it must be out before the wait starts.
    await new Promise((resolve) => process.stdout.write('IDLING\n', resolve));
    const event = await within(Promise.race([exists, ended]), 'no EXISTS arrived');
    return { opened, path: event.path, count: event.count, prevCount: event.prevCount };
}

// What a mail application does with a folder: envelopes and structures of every message,
// the sources, a search, and flags set and read back.
function partView(node) {
    return {
        part: node.part,
        type: node.type,
        size: node.size,
        encoding: node.encoding,
        disposition: node.disposition,
        filename: node.dispositionParameters ? node.dispositionParameters.filename : undefined,
        childNodes: node.childNodes ? node.childNodes.map(partView) : undefined
    };
}

async function sync(client) {
    await client.mailboxOpen('INBOX');
    const messages = [];
    for await (const message of client.fetch('1:*', { uid: true, flags: true, size: true, envelope: true, bodyStructure: true, source: true })) {
        messages.push({
            uid: message.uid,
            seq: message.seq,
            size: message.size,
            flags: [...message.flags].sort(),
            subject: message.envelope.subject,
            from: message.envelope.from.map((address) => address.address),
            messageId: message.envelope.messageId,
            structure: partView(message.bodyStructure),
            sourceLength: message.source.length
        });
    }
    const parts = [];
    for (const number of ['1.1', '2', '3']) {
        const { content } = await client.download('2', number, { uid: false });
        const chunks = [];
        for await (const chunk of content) chunks.push(chunk);
        parts.push(Buffer.concat(chunks).toString('base64'));
    }
    const unseen = await client.search({ seen: false });
    const bySubject = await client.search({ subject: 'forwarded' });
    await client.messageFlagsAdd('1:2', ['\\Flagged']);
    await client.messageFlagsRemove('2', ['\\Seen']);
    const flags = [];
    for await (const message of client.fetch('1:*', { flags: true })) flags.push([...message.flags].sort());
    return { messages, parts, unseen, bySubject, flags };
}

const scenarios = { folders, append, idle, status, starttls, sync };

async function main() {
    const run = scenarios[scenario];
    if (!run) {
        throw new Error(`unknown scenario ${scenario}`);
    }
    const client = makeClient(scenario === 'starttls');
    watchDialogue(client);
    client.on('error', (err) => {
        process.stderr.write(`imapflow error: ${err.stack || err}\n`);
        process.exitCode = 1;
    });
    await client.connect();
    let result;
    try {
        result = await run(client);
    } catch (err) {
        client.close();
        throw err;
    }
    await client.logout();
    process.stdout.write(JSON.stringify({ ...result, refused }) + '\n');
}

main().catch((err) => {
    const details = {
        message: err.message,
        code: err.code,
        responseStatus: err.responseStatus,
        responseText: err.responseText,
        executedCommand: err.executedCommand,
        refused
    };
    process.stderr.write(`${err.stack || err}\n${JSON.stringify(details)}\n`);
    process.exit(1);
});
