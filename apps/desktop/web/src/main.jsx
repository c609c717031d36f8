import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import MailApp from "./frame/MailApp.jsx";
import "./index.css";

createRoot(document.getElementById("root")).render(
  <StrictMode>
    <MailApp />
  </StrictMode>,
);
