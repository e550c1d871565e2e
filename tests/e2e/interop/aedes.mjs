// An aedes broker on 127.0.0.1:1883 for the interop tier.
//
//   node aedes.mjs NODE_MODULES SETTING_FILE
//
// NODE_MODULES is the directory aedes was installed into with npm; SETTING_FILE holds "allow" or
// "refuse", whether clients without a user name are let in. SIGHUP reads the file again, so one
// broker serves both cases; SIGTERM closes the broker and ends the process. What the broker sees
// goes to standard output, one line each, for the test to check.
import { createServer } from 'node:net';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [modules, settingFile] = process.argv.slice(2);
const aedesDir = join(modules, 'aedes');
const { Aedes } = await import(pathToFileURL(join(aedesDir, 'aedes.js')).href);
const { version } = JSON.parse(readFileSync(join(aedesDir, 'package.json'), 'utf8'));

let anonymous = 'allow';
function readSetting() {
  anonymous = readFileSync(settingFile, 'utf8').trim();
  console.log(`anonymous ${anonymous}`);
}
readSetting();
process.on('SIGHUP', readSetting);

const broker = await Aedes.createBroker();
broker.preConnect = (client, packet, done) => {
  console.log(`CONNECT ${packet.protocolId} ${packet.protocolVersion} from ${packet.clientId}`);
  done(null, true);
};
broker.authenticate = (client, username, password, done) => {
  if (anonymous === 'allow' || username) {
    done(null, true);
    return;
  }
  // 5 is "not authorized", what a broker answers a client it will not let in.
  const refusal = new Error('anonymous clients are refused');
  refusal.returnCode = 5;
  done(refusal, false);
};
broker.on('connackSent', (packet, client) =>
  console.log(`CONNACK ${packet.returnCode} to ${client.id}`));
broker.on('subscribe', (subscriptions, client) => {
  for (const s of subscriptions) console.log(`SUBSCRIBE ${s.topic} qos ${s.qos} from ${client.id}`);
});
broker.on('publish', (packet, client) => {
  if (client) console.log(`PUBLISH ${packet.topic} qos ${packet.qos} from ${client.id}`);
});
broker.on('clientDisconnect', (client) => console.log(`gone ${client.id}`));

const server = createServer(broker.handle);
server.listen(1883, '127.0.0.1', () =>
  console.log(`aedes ${version} on Node.js ${process.version} listening on 127.0.0.1:1883`));
process.on('SIGTERM', () => {
  server.close();
  broker.close(() => process.exit(0));
});
