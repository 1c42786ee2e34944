import logo from "../assets/logo.svg";

/** The address of the application's logo (title bar, empty chat, answers, update dialog). */
export const logoImage: string = logo;
