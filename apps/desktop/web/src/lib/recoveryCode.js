// The recovery code as shown: a dash after every fifth character that has more after it.
export function groupRecoveryCode(code) {
  return code.match(/.{1,5}/gs)?.join("-") ?? "";
}
