// Drives `velmor mcp` with the official MCP client against the emulator, one
// scenario at a time, each with a home folder of its own.
// Usage: node scenarios.mjs <velmor binary> <velmor-emulator binary>
import { spawn, spawnSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [velmor, emulatorBin] = process.argv.slice(2);
if (!velmor || !emulatorBin) {
  console.error('usage: node scenarios.mjs <velmor> <velmor-emulator>');
  process.exit(2);
}

async function startEmulator() {
  const child = spawn(emulatorBin, ['--listen', '127.0.0.1:0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`emulator exited with ${code}`)));
  });
  const info = JSON.parse(line);
  const control = async (method, p, body) => {
    const res = await fetch(`${info.control_url}${p}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (res.status !== 200) throw new Error(`control ${method} ${p}: ${res.status} ${await res.text()}`);
    return res.json();
  };
  return {
    info,
    control,
    async requests(operation) {
      const all = (await control('GET', '/requests')).requests;
      return all.filter((r) => r.operation === operation);
    },
    stop() { child.kill('SIGTERM'); },
  };
}

// A client connected to a fresh `velmor mcp` with its own home and working folder.
async function connect(emu, { serverArgs = [], env = {} } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmor-mcp-'));
  const stderr = [];
  const runEnv = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: dir,
    VELMOR_HOME: path.join(dir, '.velmor'),
    VELMOR_ENDPOINT: emu.info.base_url,
    VELMOR_TOKEN: emu.info.token,
    LANG: 'C.UTF-8',
    ...env,
  };
  const transport = new StdioClientTransport({
    command: velmor,
    args: ['mcp', ...serverArgs],
    cwd: dir,
    env: runEnv,
    stderr: 'pipe',
  });
  const client = new Client({ name: 'velmor-tests', version: '1.0.0' });
  await client.connect(transport);
  transport.stderr.on('data', (d) => stderr.push(d.toString()));
  return {
    client,
    dir,
    stderr,
    // The same command run directly, as a script would: its stdout.
    run(args) {
      const r = spawnSync(velmor, args, { cwd: dir, env: runEnv, encoding: 'utf8' });
      assert.equal(r.status, 0, r.stderr);
      return r.stdout;
    },
    async close() {
      await client.close();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

const call = (c, name, args, options) => c.client.callTool({ name, arguments: args }, undefined, options);
const doc = (r) => r.structuredContent;

const scenarios = {
  async 'initialize and tools/list: every tool with schemas the client accepts'(emu) {
    const c = await connect(emu);
    try {
      assert.equal(c.client.getServerVersion().name, 'velmor');
      assert.deepEqual(c.client.getServerCapabilities().tools, { listChanged: false });
      assert.ok(c.client.getInstructions().includes('task_resolve'));
      const { tools } = await c.client.listTools();
      assert.deepEqual(tools.map((t) => t.name).sort(), [
        'account', 'generate', 'model_show', 'models_list', 'quote', 'task_get', 'task_list', 'task_resolve',
      ]);
      for (const t of tools) {
        assert.equal(t.inputSchema.type, 'object');
        assert.equal(t.outputSchema.type, 'object');
      }
      const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
      assert.equal(byName.quote.annotations.readOnlyHint, true);
      assert.equal(byName.generate.annotations.readOnlyHint, false);
      // The same id never submits twice; a spend cannot be taken back.
      assert.equal(byName.generate.annotations.idempotentHint, true);
      assert.equal(byName.generate.annotations.destructiveHint, true);
      assert.equal(byName.task_list.annotations.openWorldHint, false);
      // Where files go, and that local files are refused without --allow-dir.
      assert.match(c.client.getInstructions(), /Artifacts are saved in \/.+outputs\./);
      assert.match(c.client.getInstructions(), /Local files are refused/);
      assert.match(byName.generate.description, /Artifacts are saved in \/.+outputs\./);
      assert.match(byName.task_get.description, /Artifacts are saved in \//);
      assert.match(byName.generate.inputSchema.properties.images.description, /local files are refused/);
      assert.deepEqual(byName.generate.inputSchema.required, ['type', 'client_request_id']);
      const account = await call(c, 'account', {});
      assert.equal(account.isError, false);
      assert.equal(doc(account).schema_version, 'velmor.cli.v1');
      assert.equal(doc(account).available_points, 10000);
    } finally {
      await c.close();
    }
  },

  async 'quote prices and submits nothing; a prompt that looks like a flag stays a prompt'(emu) {
    const c = await connect(emu);
    try {
      const r = await call(c, 'quote', { type: 'image', prompt: '--help', quantity: 2 });
      assert.equal(r.isError, false, JSON.stringify(r));
      assert.equal(doc(r).status, 'estimated');
      assert.ok(doc(r).usage.points_estimated > 0);
      assert.equal(JSON.parse(r.content[0].text).status, 'estimated');
      // The command's own document, keys in its own order (only the time taken differs).
      const text = (o) => JSON.stringify(o, (k, v) => (k === 'elapsed_ms' ? 0 : v));
      const direct = text(JSON.parse(c.run(['--json', 'gen', '--dry-run', '--type=image', '--prompt=--help', '--quantity=2'])));
      assert.equal(text(doc(r)), direct);
      assert.equal(text(JSON.parse(r.content[0].text)), direct);
      assert.equal((await emu.requests('Submit')).length, 0);
      const bad = await call(c, 'quote', { type: 'image', quantity: 10 });
      assert.equal(bad.isError, true);
      assert.equal(doc(bad).error.cli_code, 'invalid_argument');
      const endpoint = await call(c, 'quote', { type: 'image', endpoint: 'https://elsewhere.example' });
      assert.equal(endpoint.isError, true);
      assert.match(doc(endpoint).error.message, /unknown argument endpoint/);
    } finally {
      await c.close();
    }
  },

  async 'a model_id that is unknown or refused spends nothing; strict_model false lets a substitute in'(emu) {
    const c = await connect(emu);
    try {
      for (const model_id of ['nobody/nothing', 'velmor-labs/studio-ultra']) {
        for (const tool of ['quote', 'generate']) {
          const args = { type: 'image', prompt: 'x', model_id };
          if (tool === 'generate') args.client_request_id = 'mcp-strict-call';
          const r = await call(c, tool, args);
          assert.equal(r.isError, true, JSON.stringify(r));
          const e = doc(r).error;
          assert.match(e.cli_code, /^(not_found|forbidden)$/);
          assert.match(e.next_step, /models_list/);
          assert.doesNotMatch(e.next_step, /velmor models|--/);
        }
      }
      assert.equal((await emu.requests('Submit')).length, 0);
      const r = await call(c, 'generate', {
        type: 'image', prompt: 'x', model_id: 'nobody/nothing', strict_model: false, client_request_id: 'mcp-strict-off',
      });
      assert.equal(r.isError, false, JSON.stringify(r));
      assert.equal(doc(r).requested_model_id, 'nobody/nothing');
      assert.ok(doc(r).fallback_reason);
      assert.equal((await emu.requests('Submit')).length, 1);
    } finally {
      await c.close();
    }
  },

  async 'task_list answers ten compact records, newest first; full gives whole ones'(emu) {
    const c = await connect(emu);
    try {
      for (let i = 0; i < 12; i++) {
        const r = await call(c, 'generate', { type: 'image', prompt: `lighthouse ${i} `.repeat(20), client_request_id: `mcp-list-${100 + i}` });
        assert.equal(r.isError, false, JSON.stringify(r));
      }
      const listed = doc(await call(c, 'task_list', {}));
      assert.equal(listed.tasks.length, 10);
      assert.equal(listed.tasks[0].client_request_id, 'mcp-list-111');
      assert.deepEqual(Object.keys(listed.tasks[0]).sort(), [
        'client_request_id', 'created_at', 'model_id', 'points_estimated', 'prompt', 'request_type', 'state', 'task_id',
      ]);
      assert.ok(listed.tasks[0].prompt.endsWith('…'));
      assert.equal([...listed.tasks[0].prompt].length, 80);
      const full = doc(await call(c, 'task_list', { full: true, limit: 2 }));
      assert.equal(full.tasks.length, 2);
      assert.equal(full.tasks[0].client_request_id, 'mcp-list-111');
      assert.ok(full.tasks[0].endpoint);
    } finally {
      await c.close();
    }
  },

  async 'generate twice with one id submits once; task_get collects it with a resource link'(emu) {
    const c = await connect(emu);
    try {
      const args = { type: 'image', prompt: 'a lighthouse', client_request_id: 'mcp-test-0001' };
      const first = await call(c, 'generate', args);
      assert.equal(first.isError, false, JSON.stringify(first));
      const again = await call(c, 'generate', args);
      assert.equal(again.isError, false, JSON.stringify(again));
      assert.equal(doc(again).task_id, doc(first).task_id);
      assert.equal((await emu.requests('Submit')).length, 1);

      const other = await call(c, 'generate', { ...args, prompt: 'a windmill' });
      assert.equal(other.isError, true);
      assert.equal(doc(other).error.cli_code, 'conflict');
      assert.equal((await emu.requests('Submit')).length, 1);

      const got = await call(c, 'task_get', { task_id: doc(first).task_id, wait_seconds: 40 });
      assert.equal(got.isError, false, JSON.stringify(got));
      assert.equal(doc(got).status, 'succeeded');
      const out = doc(got).outputs[0];
      assert.match(out.url, /^http/);
      assert.ok(path.isAbsolute(out.local_path));
      assert.ok(out.local_path.startsWith(path.join(fs.realpathSync(c.dir), 'outputs')), out.local_path);
      const link = got.content.find((b) => b.type === 'resource_link');
      assert.ok(link, JSON.stringify(got.content));
      assert.equal(link.mimeType, 'image/png');
      assert.ok(link.size > 0);
      assert.equal(fileURLToPath(link.uri), out.local_path);
      assert.ok(fs.existsSync(out.local_path));
      assert.ok(!got.content.some((b) => b.type === 'image'));

      const list = await call(c, 'task_list', {});
      assert.equal(list.isError, false);
      assert.equal(doc(list).tasks[0].task_id, doc(first).task_id);
    } finally {
      await c.close();
    }
  },

  async 'a lost submit answer is dispatch_unknown twice with one submit, and task_resolve finds the task'(emu) {
    await emu.control('POST', '/faults', { operation: 'Submit', kind: 'drop', count: 1, process: true });
    const c = await connect(emu);
    try {
      const args = { type: 'image', prompt: 'a harbour', client_request_id: 'mcp-test-lost' };
      for (let i = 0; i < 2; i++) {
        const r = await call(c, 'generate', args);
        assert.equal(r.isError, true, JSON.stringify(r));
        assert.equal(doc(r).error.cli_code, 'dispatch_unknown');
        assert.match(doc(r).error.next_step, /task_resolve/);
      }
      assert.equal((await emu.requests('Submit')).length, 1);
      const resolved = await call(c, 'task_resolve', { id: 'mcp-test-lost' });
      assert.equal(resolved.isError, false, JSON.stringify(resolved));
      assert.equal((await emu.requests('Submit')).length, 1);
    } finally {
      await c.close();
    }
  },

  async 'a wait that runs out is processing, not an error; a cancelled task_get ends at once'(emu) {
    await emu.control('POST', '/tasks/script', { next_tasks: 1, script: ['processing'] });
    const c = await connect(emu);
    try {
      const progress = [];
      const r = await call(c, 'generate',
        { type: 'image', prompt: 'slow', client_request_id: 'mcp-test-slow', wait_seconds: 2 },
        { onprogress: (p) => progress.push(p) });
      assert.equal(r.isError, false, JSON.stringify(r));
      assert.equal(doc(r).status, 'processing');
      assert.match(doc(r).next_step, /task_get/);
      assert.ok(progress.length > 0);
      for (let i = 1; i < progress.length; i++) assert.ok(progress[i].progress > progress[i - 1].progress);

      const still = await call(c, 'task_get', { task_id: doc(r).task_id, wait_seconds: 1 });
      assert.equal(still.isError, false, JSON.stringify(still));
      assert.equal(doc(still).status, 'processing');
      assert.equal(doc(still).task_id, doc(r).task_id);

      const abort = new AbortController();
      const started = Date.now();
      setTimeout(() => abort.abort('enough'), 1000);
      await assert.rejects(call(c, 'task_get', { task_id: doc(r).task_id, wait_seconds: 50 }, { signal: abort.signal }));
      // The run behind the call ends at once, not after its 50 seconds.
      const ended = () => c.stderr.join('').match(/mcp: task_get ended with exit code .*/g) ?? [];
      while (ended().length < 2) {
        assert.ok(Date.now() - started < 15000, c.stderr.join(''));
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      assert.match(ended()[1], /\(cancelled\)$/);
      await c.client.ping();
      const list = await call(c, 'task_list', { limit: 1 });
      assert.equal(list.isError, false);
    } finally {
      await c.close();
    }
  },

  async 'a local file outside --allow-dir is refused before any upload'(emu) {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmor-mcp-files-'));
    const allowed = path.join(root, 'allowed');
    fs.mkdirSync(allowed);
    fs.writeFileSync(path.join(root, 'secret.png'), 'not for upload');
    fs.symlinkSync(path.join(root, 'secret.png'), path.join(allowed, 'link.png'));
    const c = await connect(emu, { serverArgs: ['--allow-dir', allowed] });
    try {
      const { tools } = await c.client.listTools();
      const generate = tools.find((t) => t.name === 'generate');
      assert.ok(generate.inputSchema.properties.images.description.includes(fs.realpathSync(allowed)));
      assert.ok(c.client.getInstructions().includes(fs.realpathSync(allowed)));
      for (const ref of [path.join(root, 'secret.png'), path.join(allowed, 'link.png'), `${allowed}/../secret.png`]) {
        const r = await call(c, 'generate', {
          type: 'image', prompt: 'x', images: [ref], client_request_id: 'mcp-test-file',
        });
        assert.equal(r.isError, true, ref);
        assert.equal(doc(r).error.cli_code, 'forbidden', ref);
      }
      const q = await call(c, 'quote', { type: 'image', images: [path.join(allowed, 'link.png')] });
      assert.equal(doc(q).error.cli_code, 'forbidden');
      for (const op of ['UploadTickets', 'StoragePut', 'Quote', 'Submit']) {
        assert.equal((await emu.requests(op)).length, 0, op);
      }
    } finally {
      await c.close();
      fs.rmSync(root, { recursive: true, force: true });
    }
  },
};

const only = process.env.MCP_SCENARIO;
let failed = 0;
for (const [name, run] of Object.entries(scenarios)) {
  if (only && !name.includes(only)) continue;
  const emu = await startEmulator();
  try {
    await run(emu);
    console.log(`ok - ${name}`);
  } catch (e) {
    failed++;
    console.log(`not ok - ${name}\n${e.stack ?? e}`);
  } finally {
    emu.stop();
  }
}
process.exit(failed ? 1 : 0);
