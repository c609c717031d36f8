// Minimal frontend until the full application lands: shows the product name
// and exposes the command layer over the shell's invoke bridge.

function bridge() {
  const ipc = window.__larkspine_ipc__;
  if (!ipc || typeof ipc.invoke !== "function") {
    throw new Error("the shell bridge is not available");
  }
  return ipc;
}

export function invokeCommand(name, args) {
  return bridge().invoke(name, args ?? {});
}

export function isMailError(value) {
  return value !== null && typeof value === "object" &&
    "code" in value && "message" in value && "recommended_action" in value;
}

export function errorText(error) {
  if (isMailError(error)) return error.message;
  if (error instanceof Error) return error.message;
  if (error !== null && typeof error === "object" && typeof error.message === "string") return error.message;
  return String(error);
}

window.larkspine = { invokeCommand, isMailError, errorText };

const root = document.getElementById("root");
const title = document.createElement("div");
title.className = "product";
title.id = "product-name";
title.textContent = "Larkspine Mail";
root.appendChild(title);
