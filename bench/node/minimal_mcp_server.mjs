// The yardstick for the MCP start benchmark: a minimal MCP server made with the official
// TypeScript SDK on Node, serving one tool over standard input and output. The SDK is the one
// the Node tests install (tests/node); SORV_NODE_MODULES names that node_modules folder.
const sdk = `${process.env.SORV_NODE_MODULES}/@modelcontextprotocol/sdk/dist/esm`;
const { McpServer } = await import(`${sdk}/server/mcp.js`);
const { StdioServerTransport } = await import(`${sdk}/server/stdio.js`);

const server = new McpServer({ name: 'minimal', version: '1.0.0' });
server.tool('ping', 'Answers pong.', async () => ({ content: [{ type: 'text', text: 'pong' }] }));
await server.connect(new StdioServerTransport());
